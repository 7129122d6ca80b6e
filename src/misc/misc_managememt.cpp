#include "misc/misc_managememt.h"

#include <filesystem>
#include <fstream>

#include "device/identity/device_info.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[MISC]";
constexpr char kDateFormat[] = "%Y%m%d%H%M%S";
}  // namespace

MiscManagememt::~MiscManagememt() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (record_thread_.joinable()) {
        record_thread_.join();
    }
}

void MiscManagememt::StartRecordSystemDateTask() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            LOG_WARN("{} [{}] Record system date task is already running.");
            return;
        }
        running_ = true;
    }
    record_thread_ = std::thread(&MiscManagememt::RecordLoop, this);
}

bool MiscManagememt::Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void MiscManagememt::RecordLoop() {
    LOG_INFO("{} [{}] Record system date task start.");
    while (Running()) {
        const std::string path =
            (std::filesystem::path(options_.state_dir) / kLastRecordedDateName).string();
        std::ofstream out(path, std::ios::out | std::ios::trunc);
        if (!out.is_open()) {
            LOG_ERROR("{} [{}] Open file '{}' failed.", path);
        } else {
            // The identity is complete before the first record, as at start-up.
            if (options_.device_info == nullptr) {
                DeviceInfo::GetInstance();
            }
            out << options_.clock->FormatLocalTime(kDateFormat);
            out.flush();
            if (out.fail()) {
                LOG_ERROR("{} [{}] Write file '{}' failed.", path);
            }
            out.close();
        }
        // A steady-clock wait: wall-clock changes neither shorten nor stretch it.
        std::unique_lock<std::mutex> lock(mutex_);
        options_.clock->WaitFor(wake_, lock, options_.period, [this] { return !running_; });
    }
    LOG_INFO("{} [{}] Record system date task end.");
}
