// The words of the service's protocol, once: topics, the methods it serves
// and calls, the notifications it sends and the states each notification
// accepts. The service and smctl both take them from here, so a new method or
// state is one line in this header. Header-only, no link dependency.
#pragma once

#include <array>
#include <string_view>

namespace protocol {

// Topics on the local broker.
inline constexpr char kRequestTopic[] = "system/request";
inline constexpr char kResponseTopic[] = "system/response";
inline constexpr char kNotificationTopic[] = "system/notification";
inline constexpr char kAgentRequestTopic[] = "mqtt_agent/request/system";
inline constexpr char kAgentResponseTopic[] = "mqtt_agent/response/system";

// Methods the service serves.
inline constexpr char kGetDeviceInfo[] = "system.get_device_info";
inline constexpr char kCollectSysinfo[] = "system.collect_sysinfo";
inline constexpr char kUpgradeCheckRemote[] = "system.upgrade_check_remote";
inline constexpr char kUpgradeDownloadFirmware[] = "system.upgrade_download_firmware";
inline constexpr char kUpgrade[] = "system.upgrade";
inline constexpr std::array<std::string_view, 5> kServedMethods = {
    kGetDeviceInfo, kCollectSysinfo, kUpgradeCheckRemote, kUpgradeDownloadFirmware, kUpgrade};

// Methods the service calls on mqtt_agent.
inline constexpr char kAgentGetS3Authentication[] = "mqtt_agent.get_s3_authentication";
inline constexpr char kAgentGetFwLatest[] = "mqtt_agent.get_fw_latest";

// Notifications the service sends.
inline constexpr char kNotifyCollectSysinfo[] = "notify_collect_sysinfo";
inline constexpr char kNotifySystemUpgrade[] = "notify_system_upgrade";
inline constexpr char kNotifySystemCheckRemote[] = "notify_system_check_remote";

// States, as they stand in results and notifications.
inline constexpr char kStateSuccess[] = "success";
inline constexpr char kStateFailed[] = "failed";
inline constexpr char kStateWarning[] = "warning";
inline constexpr char kStateDownloading[] = "downloading";
inline constexpr char kStateUpgrading[] = "upgrading";
inline constexpr char kStateCompleted[] = "completed";  // a collection delivery

// The states each notification form accepts.
inline constexpr std::array<std::string_view, 2> kUpgradeProgressStates = {kStateUpgrading,
                                                                           kStateDownloading};
inline constexpr std::array<std::string_view, 3> kUpgradeResultStates = {
    kStateFailed, kStateWarning, kStateSuccess};
inline constexpr std::array<std::string_view, 2> kUpgradeResultWithMessageStates = {kStateFailed,
                                                                                    kStateWarning};
inline constexpr std::array<std::string_view, 2> kCheckRemoteStates = {kStateFailed, kStateSuccess};
// "notify_collect_sysinfo" reports each delivery as completed or failed.
inline constexpr std::array<std::string_view, 2> kCollectStates = {kStateFailed, kStateCompleted};

// True when `value` is one of `set`.
template <std::size_t N>
constexpr bool OneOf(std::string_view value, const std::array<std::string_view, N>& set) {
    for (std::string_view s : set) {
        if (s == value) {
            return true;
        }
    }
    return false;
}

}  // namespace protocol
