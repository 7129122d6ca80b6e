#include "log/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include "log/log.h"
#include "support/temp_dir.h"

#include <spdlog/common.h>

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {
constexpr const char kLogTag[] = "[TEST]";

// Restores spdlog's console default after a test installed a file logger.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        spdlog::set_default_logger(
            spdlog::stdout_color_mt("console-restored-" + std::to_string(++n_)));
        spdlog::drop("system_mgmt");
    }
    TempDir dir;
    static inline int n_ = 0;
};

TEST_F(LoggerTest, InitLineComesFirstAndTheFileIsAppended) {
    const std::string path = dir / "logs/system_mgmt.log";  // directory made by the sink
    Logger logger;
    logger.Init("system_mgmt", path, 5, 6);
    LOG_INFO("{} [{}] first run {}", 1);
    Logger::Flush();
    logger.Init("system_mgmt", path, 5, 6);  // a restart
    Logger::Flush();

    const std::string text = ReadFile(path);
    // The very first line is the Init line; its message starts with a blank
    // (empty tag), then the bracketed line number.
    const std::string first_line = text.substr(0, text.find('\n'));
    EXPECT_NE(first_line.find("] [system_mgmt] [info]  ["), std::string::npos) << first_line;
    EXPECT_NE(first_line.find("] log name: system_mgmt, file size: 5 MB, count: 6"),
              std::string::npos)
        << first_line;
    const auto first_run = text.find("[TEST] [");
    const auto second_init = text.rfind("log name: system_mgmt");
    ASSERT_NE(first_run, std::string::npos);
    EXPECT_LT(first_run, second_init);  // earlier content kept, new Init after it
}

TEST_F(LoggerTest, RotationKeepsAtMostTheActiveFileAndTheKeptCount) {
    const std::string path = dir / "system_mgmt.log";
    Logger logger;
    logger.Init("system_mgmt", path, 1, 2);
    const std::string filler(1000, 'x');
    for (int i = 0; i < 1200; ++i) {  // ~1.2 MB: exactly one rotation
        LOG_INFO("{} [{}] {}", filler);
    }
    Logger::Flush();
    EXPECT_TRUE(fs::exists(dir / "system_mgmt.1.log"));
    EXPECT_FALSE(fs::exists(dir / "system_mgmt.2.log"));
    EXPECT_LE(fs::file_size(path), 1024u * 1024u);

    for (int i = 0; i < 5000; ++i) {
        LOG_INFO("{} [{}] {}", filler);
    }
    Logger::Flush();
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 3);  // active + .1 + .2
    EXPECT_FALSE(fs::exists(dir / "system_mgmt.3.log"));
}

TEST_F(LoggerTest, EmptyNameOrPathThrowsTheSentence) {
    Logger logger;
    testing::internal::CaptureStdout();
    try {
        logger.Init("", dir / "x.log", 5, 6);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Logger: must specify log file path and name!");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Logger: must specify log file path and name!");
    EXPECT_THROW(logger.Init("system_mgmt", "", 5, 6), std::runtime_error);
}

// Whatever sits at the log file's name, the log never writes through it:
// the entry is moved aside as it is (a link keeps pointing where it did), a
// fresh file takes the name, and the move is the first thing it reports
// after the Init line.
TEST_F(LoggerTest, MovesALinkOrANonRegularEntryAsideAndStartsAFreshFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& victim)> plant;
        bool victim_exists_after;
        const char* kind;
    };
    const Case cases[] = {
        {"link to an existing file",
         [](const std::string& path, const std::string& victim) {
             testsupport::WriteFile(victim, "precious");
             fs::create_symlink(victim, path);
         },
         true, "symbolic link"},
        {"dangling link",
         [](const std::string& path, const std::string& victim) {
             fs::create_symlink(victim, path);
         },
         false, "symbolic link"},
        // Opening a FIFO for writing would wait for a reader for ever.
        {"fifo", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); },
         false, "FIFO"},
        {"directory",
         [](const std::string& path, const std::string&) { fs::create_directory(path); }, false,
         "directory"},
        {"second name of another file",
         [](const std::string& path, const std::string& victim) {
             testsupport::WriteFile(victim, "precious");
             fs::create_hard_link(victim, path);
         },
         true, "file with a second name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const std::string path = case_dir / "system_mgmt.log";
        const std::string victim = case_dir / "victim";
        c.plant(path, victim);
        struct stat planted {};
        ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
        testsupport::WriteFile(path + ".aside-1", "an earlier one");

        Logger logger;
        ASSERT_NO_THROW(logger.Init("system_mgmt", path, 5, 6));
        LOG_INFO("{} [{}] after the move");
        Logger::Flush();

        struct stat fresh {};
        ASSERT_EQ(::lstat(path.c_str(), &fresh), 0);
        EXPECT_TRUE(S_ISREG(fresh.st_mode));
        EXPECT_EQ(fresh.st_nlink, 1u);
        struct stat aside {};
        ASSERT_EQ(::lstat((path + ".aside-2").c_str(), &aside), 0);
        EXPECT_EQ(aside.st_ino, planted.st_ino);
        EXPECT_EQ(ReadFile(path + ".aside-1"), "an earlier one");
        EXPECT_EQ(fs::exists(victim), c.victim_exists_after);
        if (c.victim_exists_after) {
            EXPECT_EQ(ReadFile(victim), "precious");
        }
        const std::string text = ReadFile(path);
        const auto init = text.find("log name: system_mgmt");
        const auto moved = text.find(std::string("a ") + c.kind + " at " + path +
                                     " was moved aside to " + path + ".aside-2");
        const auto later = text.find("after the move");
        EXPECT_NE(init, std::string::npos) << text;
        EXPECT_NE(moved, std::string::npos) << text;
        EXPECT_LT(init, moved);
        EXPECT_LT(moved, later);
        EXPECT_NE(later, std::string::npos) << text;
        spdlog::drop("system_mgmt");
    }
}

// The file is created with the process's ordinary mode, is not inherited by
// the programs the service starts, and a link planted at a rotated name is
// replaced by the rotation, not written through.
TEST_F(LoggerTest, FileIsPrivateToTheProcessAndRotationReplacesPlantedNames) {
    const std::string path = dir / "system_mgmt.log";
    const std::string victim = dir / "victim";
    testsupport::WriteFile(victim, "precious");
    fs::create_symlink(victim, dir / "system_mgmt.1.log");
    const mode_t mask = ::umask(022);
    ::umask(mask);

    Logger logger;
    logger.Init("system_mgmt", path, 1, 2);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
    int log_fds = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == fs::path(path)) {
            ++log_fds;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_EQ(log_fds, 1);

    const std::string filler(1000, 'x');
    for (int i = 0; i < 1200; ++i) {  // one rotation
        LOG_INFO("{} [{}] {}", filler);
    }
    Logger::Flush();
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "system_mgmt.1.log"));
    EXPECT_GT(fs::file_size(dir / "system_mgmt.1.log"), 1000u);
}

TEST_F(LoggerTest, FlushForExitWritesWholeLinesAndDropsLaterOnes) {
    const std::string path = dir / "system_mgmt.log";
    Logger logger;
    logger.Init("system_mgmt", path, 5, 6);
    // More than one stdio buffer, so part of it already went out on its own.
    const std::string filler(100, 'x');
    for (int i = 0; i < 500; ++i) {
        LOG_INFO("{} [{}] line {} {}", i, filler);
    }
    Logger::FlushForExit();
    const std::string sealed = ReadFile(path);

    LOG_INFO("{} [{}] {}", "after the exit flush");
    Logger::Flush();
    EXPECT_EQ(ReadFile(path), sealed) << "nothing may reach the file after the exit flush";
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.back(), '\n');
    const std::string last = sealed.substr(sealed.rfind('\n', sealed.size() - 2) + 1);
    EXPECT_NE(last.find("line 499 " + filler + "\n"), std::string::npos) << last;
}

}  // namespace
