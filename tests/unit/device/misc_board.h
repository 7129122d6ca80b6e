// A temporary board the misc partition access is pointed at while the object
// lives: command line, /proc/mtd, a block-device image and optionally an
// in-memory MTD device. Collects the diagnostic lines and counts the sleeps
// between stat attempts (which take no real time here).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device/identity/misc_partition.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

class FakeMtdOps;

class MiscBoard {
public:
    MiscBoard() {
        env_.cmdline_path = dir_ / "cmdline";
        env_.proc_mtd_path = dir_ / "mtd";
        env_.block_device = dir_ / "misc.img";
        clock_.SetSleepsAdvance(true);
        env_.diagnostics = [this](const char* line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
        Install();
    }
    ~MiscBoard() { misc_reset_environment(); }

    void Cmdline(const std::string& text) { testsupport::WriteFile(env_.cmdline_path, text); }
    void ProcMtd(const std::string& text) { testsupport::WriteFile(env_.proc_mtd_path, text); }
    void Image(const std::vector<std::uint8_t>& bytes) {
        testsupport::WriteFile(env_.block_device, std::string(bytes.begin(), bytes.end()));
    }
    void UseMtd(FakeMtdOps* ops) {
        env_.mtd = ops;
        Install();
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int sleeps() const { return clock_.Sleeps(); }
    // Time the sleeps between stat attempts took on the board's clock.
    std::chrono::seconds slept() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - start_);
    }
    const MiscEnvironment& env() const { return env_; }

private:
    void Install() { misc_set_environment(env_, clock_); }

    testsupport::TempDir dir_;
    MiscEnvironment env_;
    std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
    testsupport::FakeClock clock_;
    const Clock::SteadyTime start_ = clock_.SteadyNow();
};
