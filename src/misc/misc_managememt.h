// The date recorder: a thread of its own rewrites the date record (the local
// time as 14 digits, "%Y%m%d%H%M%S", no newline) in the state directory at
// once and then after every period (60 seconds in the service).
//
// Owns: record_thread_, the periodic task that runs the record loop (started
// once by StartRecordSystemDateTask on the main thread; its started flag is
// the loop's `running`, under the task's own lock). The service never
// destroys the object; the destructor stops and joins the thread so that
// tests can.
#pragma once

#include <chrono>
#include <string>

#include "app/constants.h"
#include "base/clock.h"
#include "base/periodic_task.h"

class DeviceInfo;

struct MiscManagememtOptions {
    std::string state_dir = kStateDir;
    std::chrono::milliseconds period = std::chrono::seconds(60);
    const DeviceInfo* device_info = nullptr;  // nullptr: DeviceInfo::GetInstance()
};

class MiscManagememt {
public:
    // `clock`: the date written and the period.
    explicit MiscManagememt(MiscManagememtOptions options = {}, Clock& clock = SystemClock());
    ~MiscManagememt();

    MiscManagememt(const MiscManagememt&) = delete;
    MiscManagememt& operator=(const MiscManagememt&) = delete;

    void StartRecordSystemDateTask();

private:
    // Writes the date record once; failures are logged.
    void RecordOnce();

    const MiscManagememtOptions options_;
    Clock& clock_;
    PeriodicTask record_thread_;
};
