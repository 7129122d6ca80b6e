// A device identity with nothing to read: no version files, no hardware
// script, no network class, no device-data record. The date recorder only
// needs the record to exist.
#pragma once

#include "device/identity/device_info.h"
#include "support/temp_dir.h"

inline DeviceInfoSources EmptyBoardSources(const testsupport::TempDir& dir) {
    DeviceInfoSources sources;
    sources.version_file = dir / "VERSION";
    sources.full_version_file = dir / "FULLVERSION";
    sources.hardware_version_script = dir / "no-hwver.sh";
    sources.net_class_dir = dir / "net/";
    sources.get_item = [](const char*, char*) { return -2; };
    return sources;
}
