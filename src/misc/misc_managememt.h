// The date recorder: a thread of its own rewrites the date record (the local
// time as 14 digits, "%Y%m%d%H%M%S", no newline) in the state directory at
// once and then after every period (60 seconds in the service).
//
// Owns: record_thread_ (started once by StartRecordSystemDateTask, on the
// main thread) and running_ (guarded by mutex_; the loop waits on wake_ so the
// destructor can end it). The service never destroys the object; the
// destructor stops and joins the thread so that tests can.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/constants.h"
#include "base/clock.h"

class DeviceInfo;

struct MiscManagememtOptions {
    std::string state_dir = kStateDir;
    std::chrono::milliseconds period = std::chrono::seconds(60);
    const DeviceInfo* device_info = nullptr;  // nullptr: DeviceInfo::GetInstance()
    Clock* clock = &SystemClock();            // the date and the period
};

class MiscManagememt {
public:
    MiscManagememt() = default;
    explicit MiscManagememt(MiscManagememtOptions options) : options_(std::move(options)) {}
    ~MiscManagememt();

    MiscManagememt(const MiscManagememt&) = delete;
    MiscManagememt& operator=(const MiscManagememt&) = delete;

    void StartRecordSystemDateTask();

private:
    void RecordLoop();
    // Writes the date record once; failures are logged.
    void RecordOnce();
    bool Running();

    MiscManagememtOptions options_;
    std::thread record_thread_;
    bool running_ = false;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable wake_;
};
