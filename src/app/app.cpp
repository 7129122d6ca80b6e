#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "app/constants.h"
#include "app/liveness.h"
#include "app/service_endpoints.h"
#include "app/service_manager.h"
#include "app/stop_signal.h"
#include "base/files.h"
#include "base/script_runner.h"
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

// A board script that someone other than root can replace runs as root all
// the same (the board image decides its layout), but it is said once.
void WarnAboutReplaceableScripts() {
    for (const char* script : {kHardwareVersionScript, kCollectionScript, kUpgradeScript}) {
        const std::vector<std::string> concerns = ScriptPathConcerns(script);
        if (concerns.empty()) {
            continue;
        }
        std::string text;
        for (const std::string& concern : concerns) {
            text += (text.empty() ? "" : "; ") + concern;
        }
        LOG_WARN("{} [{}] board script {} can be replaced by others than root: {}", script, text);
    }
}

// Sleeps, or stops the process if a stop signal comes first. Other signals do
// not shorten the sleep.
void SleepSeconds(long seconds) {
    if (const int signo = StopSignal::Wait(std::chrono::seconds(seconds))) {
        StopOnSignal(signo);
    }
}

// The long-lived objects; main holds them for the life of the process.
struct Service {
    std::shared_ptr<Logger> logger;  // empty in console mode
    std::shared_ptr<ExLinkMQTT> link;
    ServiceEndpoints endpoints;
    std::shared_ptr<DeviceManagememt> device;
    std::shared_ptr<CollectionManagememt> collection;
    std::shared_ptr<UpgradeManagememt> upgrade;
    std::shared_ptr<MiscManagememt> misc;
    // Last, so that a start-up failure stops its thread before the rest goes.
    std::unique_ptr<ServiceManager> service_manager;
};

// The file logger, or the console one with -d; then level and flushing.
std::shared_ptr<Logger> StartLogging(bool console) {
    std::shared_ptr<Logger> logger;
    if (!console) {
        logger = std::make_shared<Logger>();
        logger->Init(kClientId, kLogFilePath, 5, 6);
    } else {
        LOG_INFO("{} [{}] debugging, will show log in console!");
    }
    spdlog::set_level(spdlog::level::info);
    spdlog::flush_every(std::chrono::seconds(10));
    Logger::Flush();
    return logger;
}

// The managers, bound in start-up order; the date recorder last.
void StartManagers(Service& service) {
    const ServiceEndpoints& endpoints = service.endpoints;
    service.device = std::make_shared<DeviceManagememt>();
    service.device->AssociationJRPC(endpoints.server, endpoints.notify);

    service.collection = std::make_shared<CollectionManagememt>(kCollectionManagerName);
    service.collection->AssociationJRPC(endpoints.server, endpoints.notify);
    service.collection->AssociationClientJRPC(kAgentClientName, endpoints.agent);

    service.upgrade = std::make_shared<UpgradeManagememt>(kUpgradeManagerName);
    service.upgrade->AssociationJRPC(endpoints.server, endpoints.notify);
    service.upgrade->AssociationClientJRPC(kAgentClientName, endpoints.agent);
    service.upgrade->StartCheckRemoteFirmwareTask();

    service.misc = std::make_shared<MiscManagememt>();
    service.misc->StartRecordSystemDateTask();
}

#ifdef SYSTEM_MGMT_TEST_HOOKS
// Test builds only: once the file named by SYSTEM_MGMT_TEST_WEDGE_FILE
// exists, both workers of the server endpoint block for good, as a wedged
// handler would. Nothing of this exists in a board's build.
class WorkerWedge {
public:
    WorkerWedge() {
        const char* file = std::getenv("SYSTEM_MGMT_TEST_WEDGE_FILE");
        file_ = file ? file : "";
    }
    void MaybeWedge(JsonRPC& endpoint) {
        if (wedged_ || file_.empty() || !std::filesystem::exists(file_)) {
            return;
        }
        wedged_ = true;
        for (int i = 0; i < 2; ++i) {
            endpoint.Workers().Post([] {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::hours(1));
                }
            });
        }
    }

private:
    std::string file_;
    bool wedged_ = false;  // the watchdog's thread alone
};
#else
struct WorkerWedge {
    void MaybeWedge(JsonRPC& /*endpoint*/) {}
};
#endif

// The liveness probe and the status line, when a service manager listens.
void StartServiceManager(Service& service) {
    if (!service.service_manager->Enabled()) {
        return;
    }
    auto wedge = std::make_shared<WorkerWedge>();
    service.service_manager->Start([&service, wedge](Clock::SteadyTime deadline) {
        wedge->MaybeWedge(*service.endpoints.server);
        return ProbeLiveness(service.endpoints, *service.link, SystemClock(), deadline);
    });
}

// READY=1 once the first subscription round is acknowledged, so a client
// started after us finds requests answered; with the broker down, at once:
// the link subscribes by itself when the broker comes up.
void AnnounceReady(Service& service) {
    ServiceManager& manager = *service.service_manager;
    if (!manager.Enabled()) {
        return;
    }
    constexpr std::chrono::milliseconds kPoll{20};
    constexpr std::chrono::seconds kLongest{10};
    const ExLinkMQTT& link = *service.link;
    for (auto waited = std::chrono::milliseconds(0);; waited += kPoll) {
        if (link.AcknowledgedSubscriptions() >= ServiceEndpoints::kReceiveTopics) {
            manager.Ready("serving");
            return;
        }
        if (!link.IsConnected()) {
            manager.Ready("waiting for the broker");
            return;
        }
        // Connected, but the broker refused a subscription: the link retries
        // it, and a restart would not do better.
        if (waited >= kLongest) {
            manager.Ready("waiting for subscriptions");
            return;
        }
        if (const int signo = StopSignal::Wait(kPoll)) {
            StopOnSignal(signo);
        }
    }
}

int Run(int argc, char** argv) {
    po::options_description desc("options");
    desc.add_options()("help,h", "display this information")("debug,d", "logs output to console")(
        "version", "print the version and exit");
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);

    if (vm.count("help")) {
        std::cout << "help information" << std::endl;
        return 0;
    }
    if (vm.count("version")) {  // for support: which build runs on this board
        std::cout << "system_mgmt " << SYSTEM_MGMT_VERSION << std::endl;
        return 0;
    }

    // Before the first thread (the log flusher); a signal that arrives during
    // start-up is acted on at the next sleep.
    StopSignal::Install();

    Service service;
    service.logger = StartLogging(vm.count("debug") != 0);
    LOG_INFO("{} [{}] Start system management ...");
    service.service_manager = std::make_unique<ServiceManager>();
    WarnAboutReplaceableScripts();

    // The identity is complete before anything can ask for it.
    DeviceInfo::GetInstance().WriteIdentityFiles();

    if (!std::filesystem::exists(kStateDir)) {
        std::filesystem::create_directories(kStateDir);
    }
    for (const std::string& removed :
         RemoveReplaceLeftovers({kSerialNumberFile, kProductCodeFile,
                                 std::string(kStateDir) + "/" + kLastRecordedDateName})) {
        LOG_INFO("{} [{}] removed {}, left by an interrupted write", removed);
    }

    service.link =
        std::make_shared<ExLinkMQTT>(kLinkName, kBrokerAddress, kClientId, "", "", "", "", "");
    SleepSeconds(2);

    // Requests may arrive from here on, before the managers are bound.
    service.endpoints = BindServiceEndpoints(service.link);
    StartManagers(service);
    StartServiceManager(service);
    AnnounceReady(service);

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
