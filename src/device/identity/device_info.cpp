/*
 * Collects the board's identity once, in the constructor, from version files, a script, the
 * device-data block and the network interface. A source that fails leaves a fallback text and does
 * not stop the others. The serial number and MAC address are read before the UUID is made, because
 * it is hashed from them when both are known and random otherwise. WriteIdentityFiles later
 * publishes two of the strings as files.
 */
#include "device/identity/device_info.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/script_runner.h"
#include "device/identity/devinfo_block.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[DEV]";

// Callers receive these texts like real values, and WriteIdentityFiles writes them too, so only
// the text itself shows that a source failed.
constexpr char kUnknownSerialNumber[] = "UnknownSN";
constexpr char kUnknownProductCode[] = "UnknownPC";
constexpr char kUnknownMacAddress[] = "UnknownMACAddress";
constexpr char kUnknownVersion[] = "UnknownVersion";
constexpr char kUnknownFullVersion[] = "UnknownFullVersion";
constexpr char kUnknownHardwareVersion[] = "UnknownHardwareVersion";
constexpr int kHardwareVersionBuffer = 16;  // one line of at most 15 characters

using UuidBytes = std::array<unsigned char, 16>;

std::string FormatUuid(const UuidBytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // 32 hex digits and 4 dashes; the dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12
    // digits.
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace

DeviceInfo& DeviceInfo::GetInstance() {
    static DeviceInfo instance{DeviceInfoSources{}};
    return instance;
}

DeviceInfo::DeviceInfo(DeviceInfoSources sources) : sources_(std::move(sources)) {
    // Has to come first, as the product code and serial number are read through get_item and
    // calling an empty std::function throws.
    if (!sources_.get_item) {
        sources_.get_item = [](const char* key, char* out) { return devinfo_get_item(key, out); };
    }
    ReadVersions();
    ReadHardwareVersion();
    ReadProductCode();
    // Both results are stored before they are tested: calling the readers inside the condition
    // would skip the MAC address whenever the serial number failed.
    const bool have_serial = ReadSerialNumber();
    const bool have_mac = ReadMacAddress(sources_.interface);
    // Fallback texts are never hashed, since all boards lacking the same data would then share one
    // UUID.
    if (have_serial && have_mac) {
        MakeNameBasedUuid();
    } else {
        MakeRandomUuid();
    }
}

bool DeviceInfo::ReadVersions() {
    const bool have_version =
        ReadFirstLine(sources_.version_file, &version_) == FirstLineResult::kRead;
    if (!have_version) {
        version_ = kUnknownVersion;
    }
    const bool have_full =
        ReadFirstLine(sources_.full_version_file, &full_version_) == FirstLineResult::kRead;
    if (!have_full) {
        full_version_ = kUnknownFullVersion;
    }
    return have_version && have_full;
}

bool DeviceInfo::ReadHardwareVersion() {
    // Set first, so that both a failed and a timed-out script leave the fallback in place.
    hardware_version_ = kUnknownHardwareVersion;
    ScriptRequest request;
    request.argv = {sources_.hardware_version_script};
    request.env = InheritedEnvironment();
    request.first_line_limit = kHardwareVersionBuffer - 1;
    request.timeout = sources_.hardware_version_timeout;
    const ScriptResult result = RunScript(request);
    // Output that arrived before a timeout is discarded, as the line may be incomplete.
    if (!result.has_output || result.timed_out) {
        return false;
    }
    hardware_version_ = result.first_line;
    return true;
}

bool DeviceInfo::ReadProductCode() {
    char value[kDevinfoValueSize] = {};
    if (sources_.get_item("ProductCode", value) != 0) {
        product_code_ = kUnknownProductCode;
        LOG_ERROR("{} [{}] Get devinfo failed");
        return false;
    }
    product_code_ = value;
    LOG_INFO("{} [{}] Product Code is {}", product_code_);
    return true;
}

bool DeviceInfo::ReadSerialNumber() {
    char value[kDevinfoValueSize] = {};
    if (sources_.get_item("SerialNumber", value) != 0) {
        serial_number_ = kUnknownSerialNumber;
        LOG_ERROR("{} [{}] Get devinfo failed");
        return false;
    }
    serial_number_ = value;
    LOG_INFO("{} [{}] Serial Number is {}", serial_number_);
    return true;
}

bool DeviceInfo::ReadMacAddress(const std::string& interface) {
    // No separator is inserted, so net_class_dir has to end with '/': "/sys/class/net/" and
    // "wlan0" give "/sys/class/net/wlan0/address".
    const std::string path = sources_.net_class_dir + interface + "/address";
    if (ReadFirstLine(path, &mac_address_) == FirstLineResult::kCannotOpen) {
        mac_address_ = kUnknownMacAddress;
        LOG_ERROR("{} [{}] Cannot open file {}", path);
        return false;
    }
    for (char& c : mac_address_) {
        // The cast keeps negative char values out of toupper, where they are undefined. The
        // upper-case form is also what MakeNameBasedUuid hashes, so a change of case here would
        // change every board's UUID.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    LOG_INFO("{} [{}] MAC Address is {}", mac_address_);
    return true;
}

// The same serial number and MAC address give the same UUID at every start. SHA-1 delivers 20
// bytes, of which the first 16 are used.
void DeviceInfo::MakeNameBasedUuid() {
    const std::string name = serial_number_ + mac_address_;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    UuidBytes bytes{};
    if (EVP_Digest(name.data(), name.size(), digest.data(), &digest_length, EVP_sha1(), nullptr) !=
            1 ||
        digest_length < bytes.size()) {
        MakeRandomUuid();  // keeps the record complete should the library fail
        return;
    }
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // The high half of byte 6 becomes the version, 5 for a SHA-1 name: 0xAB turns into 0x5B. The
    // top two bits of byte 8 become the variant: 0xFF turns into 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    uuid_ = FormatUuid(bytes);
    LOG_INFO("{} [{}] UUID is {}", uuid_);
}

void DeviceInfo::MakeRandomUuid() {
    // Seeded once per process. The result is not stored, so a board that lands here gets a
    // different UUID at the next start.
    static std::mt19937 generator{static_cast<std::mt19937::result_type>(std::random_device{}())};
    // Draws int because the standard does not allow character types for this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    UuidBytes bytes{};
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(byte(generator));
    }
    // Same layout as in MakeNameBasedUuid, but with version 4, which marks a random UUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    uuid_ = FormatUuid(bytes);
    LOG_INFO("{} [{}] UUID is {}", uuid_);
}

void DeviceInfo::WriteIdentityFiles() const {
    // Pointers avoid copying the strings; both members outlive the loop.
    const std::pair<const std::string*, const std::string*> files[] = {
        {&sources_.serial_number_file, &serial_number_},
        {&sources_.product_code_file, &product_code_},
    };
    // /tmp is writable by every local user: each file is replaced by a rename
    // of a freshly created one, so a link planted at its name is replaced,
    // never written through, and readers never see a half-written file.
    for (const auto& [path, text] : files) {
        std::string error;
        // A failure is only logged, and the loop goes on, so one unwritable path does not keep the
        // other file from being replaced.
        switch (ReplaceFile(*path, *text, ReplaceFileOptions{}, &error)) {
            case ReplaceFileResult::kOk:
                break;
            case ReplaceFileResult::kOpenFailed:
                LOG_ERROR("{} [{}] Open file '{}' failed.", *path);
                break;
            case ReplaceFileResult::kWriteFailed:
                LOG_ERROR("{} [{}] Write file '{}' failed.", *path);
                LOG_ERROR("{} [{}] Filesystem error: {}", error);
                break;
        }
    }
}

std::string DeviceInfo::FormatLocalTime(const char* format) {
    return SystemClock().FormatLocalTime(format);
}
