#include "misc/misc_managememt.h"

#include <exception>
#include <filesystem>

#include "base/files.h"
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
        // A failed record is retried at the next period; nothing may end the
        // thread (an exception leaving it would end the process).
        try {
            RecordOnce();
        } catch (const std::exception& e) {
            LOG_ERROR("{} [{}] Record system date failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("{} [{}] Record system date failed");
        }
        // A steady-clock wait: wall-clock changes neither shorten nor stretch it.
        std::unique_lock<std::mutex> lock(mutex_);
        options_.clock->WaitFor(wake_, lock, options_.period, [this] { return !running_; });
    }
    LOG_INFO("{} [{}] Record system date task end.");
}

void MiscManagememt::RecordOnce() {
    const std::string path =
        (std::filesystem::path(options_.state_dir) / kLastRecordedDateName).string();
    // The identity is complete before the first record, as at start-up.
    if (options_.device_info == nullptr) {
        DeviceInfo::GetInstance();
    }
    // Written beside the record, synced and renamed over it: a power cut or a
    // kill leaves the old record or the new one, never an empty or short
    // one, and a link planted at the record's name is replaced, not followed.
    ReplaceFileOptions replace;
    replace.durable = true;
    std::string error;
    switch (ReplaceFile(path, options_.clock->FormatLocalTime(kDateFormat), replace, &error)) {
        case ReplaceFileResult::kOk:
            break;
        case ReplaceFileResult::kOpenFailed:
            LOG_ERROR("{} [{}] Open file '{}' failed.", path);
            break;
        case ReplaceFileResult::kWriteFailed:
            LOG_ERROR("{} [{}] Write file '{}' failed.", path);
            LOG_ERROR("{} [{}] {}", error);
            break;
    }
}
