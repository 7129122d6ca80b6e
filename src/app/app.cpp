#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include <boost/program_options.hpp>

#include "app/constants.h"
#include "app/service_endpoints.h"
#include "app/stop_signal.h"
#include "collection/collection_managememt.h"
#include "device/device_managememt.h"
#include "device/identity/device_info.h"
#include "jsonrpc/json_rpc.h"
#include "link/ex_link_mqtt.h"
#include "log/fence.h"
#include "log/log.h"
#include "log/logger.h"
#include "misc/misc_managememt.h"
#include "upgrade/upgrade_managememt.h"

namespace {
constexpr const char kLogTag[] = "[MAIN]";

namespace po = boost::program_options;

// Ends the process on a stop signal: whatever the log still buffers reaches
// the file as whole lines, and nothing waits on the MQTT link, the workers or
// running jobs (an interrupted job is the same as after a power cut). No
// destructor runs: other threads still use the long-lived objects.
[[noreturn]] void StopOnSignal(int signo) {
    LOG_INFO("{} [{}] Stop system management on signal {} ...", signo);
    Logger::FlushForExit();
    std::_Exit(0);
}

// Sleeps, or stops the process if a stop signal comes first. Other signals do
// not shorten the sleep.
void SleepSeconds(long seconds) {
    if (const int signo = StopSignal::Wait(std::chrono::seconds(seconds))) {
        StopOnSignal(signo);
    }
}

int Run(int argc, char** argv) {
    po::options_description desc("options");
    desc.add_options()("help,h", "display this information")("debug,d", "logs output to console");
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);

    if (vm.count("help")) {
        std::cout << "help information" << std::endl;
        return 0;
    }

    // Before the first thread (the log flusher); a signal that arrives during
    // start-up is acted on at the next sleep.
    StopSignal::Install();

    std::shared_ptr<Logger> logger;
    if (!vm.count("debug")) {
        logger = std::make_shared<Logger>();
        logger->Init(kClientId, kLogFilePath, 5, 6);
    } else {
        LOG_INFO("{} [{}] debugging, will show log in console!");
    }
    spdlog::set_level(spdlog::level::info);
    spdlog::flush_every(std::chrono::seconds(10));
    Logger::Flush();

    LOG_INFO("{} [{}] Start system management ...");

    // The identity is complete before anything can ask for it.
    DeviceInfo::GetInstance().WriteIdentityFiles();

    if (!std::filesystem::exists(kStateDir)) {
        std::filesystem::create_directories(kStateDir);
    }

    auto link =
        std::make_shared<ExLinkMQTT>(kLinkName, kBrokerAddress, kClientId, "", "", "", "", "");
    SleepSeconds(2);

    // Requests may arrive from here on, before the managers are bound.
    const ServiceEndpoints endpoints = BindServiceEndpoints(link);

    auto device_manager = std::make_shared<DeviceManagememt>();
    device_manager->AssociationJRPC(endpoints.server, endpoints.notify);

    auto collection_manager = std::make_shared<CollectionManagememt>(kCollectionManagerName);
    collection_manager->AssociationJRPC(endpoints.server, endpoints.notify);
    collection_manager->AssociationClientJRPC(kAgentClientName, endpoints.agent);

    auto upgrade_manager = std::make_shared<UpgradeManagememt>(kUpgradeManagerName);
    upgrade_manager->AssociationJRPC(endpoints.server, endpoints.notify);
    upgrade_manager->AssociationClientJRPC(kAgentClientName, endpoints.agent);
    upgrade_manager->StartCheckRemoteFirmwareTask();

    auto misc_manager = std::make_shared<MiscManagememt>();
    misc_manager->StartRecordSystemDateTask();

    // The idle loop outlives anything it might meet: returning would tear
    // down objects the other threads still use.
    for (;;) {
        Fenced({kLogTag, "main loop exception:"}, [] { SleepSeconds(3600); });
    }
}
}  // namespace

int RunSystemMgmt(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        LOG_ERROR("{} [{}] main exception: {}", e.what());
        Logger::Flush();
    }
    return 0;
}
