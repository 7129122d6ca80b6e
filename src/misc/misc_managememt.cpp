#include "misc/misc_managememt.h"

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "device/identity/device_info.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[MISC]";
constexpr char kDateFormat[] = "%Y%m%d%H%M%S";
}  // namespace

// A failed record is retried at the next period: nothing ends the thread.
MiscManagememt::MiscManagememt(MiscManagememtOptions options, Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      record_thread_({kLogTag, "Record system date failed:"}, options_.period, clock) {}

MiscManagememt::~MiscManagememt() {
    if (record_thread_.Stop()) {
        LOG_INFO("{} [{}] Record system date task end.");
    }
}

void MiscManagememt::StartRecordSystemDateTask() {
    if (record_thread_.Started()) {
        LOG_WARN("{} [{}] Record system date task is already running.");
        return;
    }
    LOG_INFO("{} [{}] Record system date task start.");
    // The pause is a steady-clock wait: wall-clock changes neither shorten
    // nor stretch it.
    record_thread_.Start([this] {
        RecordOnce();
        return PeriodicTask::Pause(options_.period);
    });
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
    switch (ReplaceFile(path, clock_.FormatLocalTime(kDateFormat), replace, &error)) {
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
