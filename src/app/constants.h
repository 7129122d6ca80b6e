// Built-in constants of the service: there is no configuration file.
// Each value has this one definition; modules that need one include this
// header (header-only, so it adds no link dependency).
#pragma once

#include "app/protocol.h"

// Shared paths and names.
inline constexpr char kLogFilePath[] = "/home/tevo/printer_data/logs/system_mgmt.log";
inline constexpr char kStateDir[] = "/home/tevo/printer_data/system_mgmt";
inline constexpr char kVersionFile[] = "/etc/VERSION";
inline constexpr char kFullVersionFile[] = "/etc/FULLVERSION";
inline constexpr char kHardwareVersionScript[] = "/home/tevo/bin/hwver.sh";
inline constexpr char kSerialNumberFile[] = "/tmp/.serial_number";
inline constexpr char kProductCodeFile[] = "/tmp/.product_code";
inline constexpr char kLastRecordedDateName[] = "last_recorded_date";

// Link.
inline constexpr char kLinkName[] = "local";
inline constexpr char kBrokerAddress[] = "mqtt://127.0.0.1:1883";
inline constexpr char kClientId[] = "system_mgmt";  // also the logger name

// Endpoints (their topics are the protocol's, app/protocol.h).
inline constexpr char kServerEndpointName[] = "system_srv";
inline constexpr char kNotifyEndpointName[] = "system_cli";
inline constexpr char kAgentEndpointName[] = "system_cli_mqtt_agent";

// Managers and peers.
inline constexpr char kCollectionManagerName[] = "Collection Managememt";
inline constexpr char kUpgradeManagerName[] = "Upgrade Managememt";
inline constexpr char kAgentClientName[] = "mqtt_agent";
inline constexpr char kWifiInterface[] = "wlan0";

// Board scripts and directories.
inline constexpr char kCollectionScript[] = "/home/tevo/bin/sysinfoCollection.sh";
inline constexpr char kUpgradeScript[] = "/home/tevo/bin/systemUpgrade.sh";
inline constexpr char kCollectionOutputDir[] = "/userdata/";
inline constexpr char kUdiskMountPoint[] = "/mnt/udisk";
inline constexpr char kUpgradeTmpDir[] = "/userdata/.tmp_upgrade";
inline constexpr char kRemoteFirmwareDescFile[] =
    "/userdata/.tmp_upgrade/remote_firmware_desc.json";
// Held by the upgrade script's process while it runs (flock); /run is
// emptied at boot, when no script can be running.
inline constexpr char kUpgradeLockFile[] = "/run/system_mgmt/upgrade.lock";
inline constexpr char kMiscDevice[] = "/dev/block/by-name/misc";
