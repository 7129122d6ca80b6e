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
#include <vector>

#include <boost/program_options.hpp>

#include "app/constants.h"
#include "app/service_endpoints.h"
#include "app/stop_signal.h"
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

// ReplaceFile writes "<target>.<8 letters or digits>" and renames it over the
// target; a power cut or a kill between the two leaves that file behind.
bool IsReplaceLeftover(const std::string& name, const std::string& target_name) {
    constexpr std::size_t kSuffix = 8;
    if (name.size() != target_name.size() + 1 + kSuffix ||
        name.compare(0, target_name.size(), target_name) != 0 || name[target_name.size()] != '.') {
        return false;
    }
    for (std::size_t i = target_name.size() + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Removes what interrupted replacements of `targets` left in their folders:
// only regular files of this user, never through a link.
void RemoveReplaceLeftovers(const std::vector<std::string>& targets) {
    namespace fs = std::filesystem;
    for (const std::string& target : targets) {
        const fs::path path(target);
        std::error_code ec;
        fs::directory_iterator it(path.parent_path(), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            if (!IsReplaceLeftover(entry.filename().string(), path.filename().string())) {
                continue;
            }
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != ::geteuid()) {
                continue;
            }
            if (::unlink(entry.c_str()) == 0) {
                LOG_INFO("{} [{}] removed {}, left by an interrupted write", entry.string());
            }
        }
    }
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
    WarnAboutReplaceableScripts();

    // The identity is complete before anything can ask for it.
    DeviceInfo::GetInstance().WriteIdentityFiles();

    if (!std::filesystem::exists(kStateDir)) {
        std::filesystem::create_directories(kStateDir);
    }
    RemoveReplaceLeftovers({kSerialNumberFile, kProductCodeFile,
                            std::string(kStateDir) + "/" + kLastRecordedDateName});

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
