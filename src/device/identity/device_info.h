// The board's identity as seven strings: serial number, product code, Wi-Fi
// MAC address, firmware version, full version, hardware version and a UUID
// derived from them. Every source has a fallback text, so the record is
// always complete.
//
// One process-wide instance, built by the first GetInstance() (a function-local
// static: concurrent first callers wait until it is built) before any other
// thread of the service exists, and read-only afterwards, so readers on any
// thread need no lock. Tests build their own instances from a DeviceInfoSources
// pointing at a temporary directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/constants.h"

// How long start-up waits for the hardware-version script; past it the
// script is killed and the version is unknown.
inline constexpr std::chrono::milliseconds kHardwareVersionTimeout{10000};

// Where the construction steps read and WriteIdentityFiles writes; the board's
// paths by default.
struct DeviceInfoSources {
    std::string version_file = kVersionFile;
    std::string full_version_file = kFullVersionFile;
    std::string hardware_version_script = kHardwareVersionScript;
    std::chrono::milliseconds hardware_version_timeout = kHardwareVersionTimeout;
    std::string net_class_dir = "/sys/class/net/";
    std::string interface = kWifiInterface;
    std::string serial_number_file = kSerialNumberFile;
    std::string product_code_file = kProductCodeFile;
    // Reads one device-data item into a 32-byte buffer; 0 on success.
    std::function<int(const char* key, char* out)> get_item;  // empty: devinfo_get_item
};

class DeviceInfo {
public:
    static DeviceInfo& GetInstance();

    // Runs the construction steps against `sources`.
    explicit DeviceInfo(DeviceInfoSources sources);

    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;

    // Replaces the serial-number and product-code files.
    void WriteIdentityFiles() const;

    // The current wall-clock time in the local time zone, formatted with the
    // strftime-style `format`. Touches no shared state.
    static std::string FormatLocalTime(const char* format);

    const std::string& SerialNumber() const { return serial_number_; }
    const std::string& ProductCode() const { return product_code_; }
    const std::string& MacAddress() const { return mac_address_; }
    const std::string& Version() const { return version_; }
    const std::string& FullVersion() const { return full_version_; }
    const std::string& HardwareVersion() const { return hardware_version_; }
    const std::string& Uuid() const { return uuid_; }

private:
    bool ReadVersions();
    bool ReadHardwareVersion();
    bool ReadProductCode();
    bool ReadSerialNumber();
    bool ReadMacAddress(const std::string& interface);
    void MakeNameBasedUuid();
    void MakeRandomUuid();

    DeviceInfoSources sources_;
    std::string serial_number_;
    std::string product_code_;
    std::string mac_address_;
    std::string version_;
    std::string full_version_;
    std::string hardware_version_;
    std::string uuid_;  // logged when made; nothing in the service reads it
};
