#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Same level as the service: debug lines never appear.
    spdlog::set_level(spdlog::level::info);
    return RUN_ALL_TESTS();
}
