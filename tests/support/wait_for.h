// Waits for a condition instead of sleeping a fixed time; gives up after a
// bound so a broken test fails instead of hanging CI.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
