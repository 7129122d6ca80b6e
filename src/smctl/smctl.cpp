#include "smctl/smctl.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "smctl/progress_bar.h"
#include "smctl/smctl_client.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kCollectMethod[] = "system.collect_sysinfo";
constexpr char kCheckMethod[] = "system.upgrade_check_remote";
constexpr char kDownloadMethod[] = "system.upgrade_download_firmware";
constexpr char kUpgradeMethod[] = "system.upgrade";
constexpr char kNotifyCollect[] = "notify_collect_sysinfo";
constexpr char kNotifyUpgrade[] = "notify_system_upgrade";
constexpr char kNotifyCheck[] = "notify_system_check_remote";

// The command that waits now; StopSmctl interrupts it.
std::mutex g_active_mutex;
SmctlClient* g_active = nullptr;  // guarded by g_active_mutex
bool g_stop_requested = false;    // guarded by g_active_mutex

struct Options {
    std::string host = "127.0.0.1";
    int port = 1883;
    double timeout_s = 30;
    bool json = false;
    bool verbose = false;
};

std::string Text(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return "";
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool Flag(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// What to look at when the service reports a failure.
std::string Hint(const std::string& method, const json& p) {
    const std::string type = Text(p, "type");
    const std::string reason = Text(p, "reason");
    const std::string message = Text(p, "message");
    if (method == kNotifyCollect) {
        if (type == "local") {
            return "check the collection script /home/tevo/bin/sysinfoCollection.sh and the free "
                   "space in /userdata";
        }
        if (type == "upload") {
            return "check mqtt_agent (mqtt_agent.get_s3_authentication), the network and S3";
        }
        return "check that a USB disk is mounted at /mnt/udisk and has room";
    }
    if (method == kNotifyCheck || message == "check remote version number failed" ||
        message == "check new version failed") {
        return "check mqtt_agent (mqtt_agent.get_fw_latest) and the firmware description URL";
    }
    if (message == "network abort" || message == "download firmware failed") {
        return "check the network, the firmware URL and the space in /userdata";
    }
    if (message == "firmware check failed") {
        return "the image does not match the size and MD5 of its description";
    }
    if (message == "firmware has not been downloaded") {
        return "run `smctl firmware download` first";
    }
    if (reason == "upgrade") {
        return "check the upgrade script /home/tevo/bin/systemUpgrade.sh and the image";
    }
    return std::string("check the service log ") + kLogFilePath;
}

// One line for a person.
std::string Describe(const SmctlNotification& n) {
    const std::string method = n.Method();
    const json p = n.Params();
    const std::string state = Text(p, "state");
    if (method == kNotifyCollect) {
        const std::string type = Text(p, "type");
        if (state != "completed") {
            return "collection " + type + " " + state + ": " + Text(p, "reason");
        }
        if (type == "local") {
            return "collection local completed: " + Text(p, "filepath") + " (" +
                   Text(p, "filesize") + " bytes)";
        }
        if (type == "upload") {
            return "collection upload completed: " + Text(p, "url");
        }
        return "collection " + type + " completed";
    }
    if (method == kNotifyUpgrade) {
        if (state == "downloading" || state == "upgrading") {
            char percent[32];
            std::snprintf(
                percent, sizeof percent, "%.1f%%",
                p.value("percent", json(0)).is_number() ? p["percent"].get<double>() : 0.0);
            return "firmware " + state + " " + percent;
        }
        std::string line = "firmware " + Text(p, "reason") + " " + state;
        if (p.contains("message")) {
            line += ": " + Text(p, "message");
        }
        return line;
    }
    if (method == kNotifyCheck) {
        if (state != "success") {
            return "firmware check " + state;
        }
        if (!Flag(p, "has_new")) {
            return "firmware check: up to date";
        }
        return "firmware check: new version " + Text(p, "version") + " (" + Text(p, "fullversion") +
               "), downloaded: " + YesNo(Flag(p, "has_downloaded")) +
               ", downloading: " + YesNo(Flag(p, "is_downloading"));
    }
    return method + " " + n.doc->value("params", json()).dump();
}

std::string Clock24() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

class Command {
public:
    Command(const Options& options, std::ostream& out, std::ostream& err, bool terminal)
        : opt_(options),
          out_(out),
          err_(err),
          terminal_(terminal),
          client_(options.host, options.port) {}

    ~Command() {
        std::lock_guard<std::mutex> lock(g_active_mutex);
        g_active = nullptr;
    }

    // 0, or the exit status when the broker is not reached.
    int Open() {
        {
            std::lock_guard<std::mutex> lock(g_active_mutex);
            g_active = &client_;
            if (g_stop_requested) {
                client_.Interrupt();
            }
        }
        if (client_.Connect(Timeout())) {
            return kSmctlOk;
        }
        if (client_.Interrupted()) {
            return kSmctlInterrupted;
        }
        err_ << "smctl: cannot reach the MQTT broker at " << opt_.host << ":" << opt_.port
             << " within " << Seconds(opt_.timeout_s)
             << " (check that mosquitto is running, and --host/--port)\n";
        return kSmctlUnreachable;
    }

    // The response, printed as it came with --json; nullopt after the
    // error line when none came (the exit status is then `status_`).
    std::optional<json> Request(const std::string& method, const json* params) {
        auto response = client_.Call(method, params, Timeout());
        if (!response && client_.Interrupted()) {
            status_ = kSmctlInterrupted;
            err_ << "smctl: interrupted\n";
            return std::nullopt;
        }
        if (!response) {
            status_ = kSmctlUnreachable;
            err_ << "smctl: no answer to " << method << " within " << Seconds(opt_.timeout_s)
                 << " (check that system_mgmt is running; it answers nothing to an unknown "
                    "method or to bad parameters)\n";
            return std::nullopt;
        }
        if (opt_.json) {
            Line(response->dump());
        }
        return response;
    }

    // The next notification of one of `methods`; nullopt after the error
    // line when none came within the timeout (status_ says why).
    std::optional<SmctlNotification> Await(const std::set<std::string>& methods,
                                           const std::string& what) {
        const auto deadline = Clock::now() + Timeout();
        for (;;) {
            auto next = client_.NextNotification(deadline);
            if (!next) {
                if (client_.Interrupted()) {
                    status_ = kSmctlInterrupted;
                    err_ << "smctl: interrupted; the " << what
                         << " goes on in the service (`smctl watch` follows it)\n";
                } else {
                    status_ = kSmctlUnreachable;
                    err_ << "smctl: no news of the " << what << " for " << Seconds(opt_.timeout_s)
                         << " (check the service log " << kLogFilePath
                         << "; --timeout waits longer)\n";
                }
                return std::nullopt;
            }
            if (methods.count(next->Method())) {
                return next;
            }
        }
    }

    // A notification of the running work, as sent or for a person.
    void Show(const SmctlNotification& n) { Line(opt_.json ? n.text : Describe(n)); }

    int Failed(const std::string& method, const json& p, const std::string& what) {
        std::string detail = Text(p, "reason");
        if (p.contains("message")) {
            detail = detail.empty() ? Text(p, "message") : detail + ": " + Text(p, "message");
        }
        err_ << "smctl: " << what << " failed" << (detail.empty() ? "" : ": " + detail) << " ("
             << Hint(method, p) << ")\n";
        return kSmctlFailed;
    }

    void Line(const std::string& text) { out_ << text << '\n' << std::flush; }
    void Human(const std::string& text) {
        if (!opt_.json) {
            Line(text);
        }
    }

    std::chrono::milliseconds Timeout() const {
        return std::chrono::milliseconds(std::llround(opt_.timeout_s * 1000));
    }

    const Options& opt_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    SmctlClient client_;
    int status_ = kSmctlOk;
};

int Info(Command& c) {
    auto response = c.Request("system.get_device_info", nullptr);
    if (!response) {
        return c.status_;
    }
    const json result = response->value("result", json::object());
    if (c.opt_.json) {
        return kSmctlOk;
    }
    static const char* const kOrder[] = {"serial_number", "product_code", "version",
                                         "fullversion",   "hwver",        "mac_address"};
    for (const char* key : kOrder) {
        if (result.contains(key)) {
            char line[64];
            std::snprintf(line, sizeof line, "%-14s ", key);
            c.Line(line + Text(result, key));
        }
    }
    return kSmctlOk;
}

int Call(Command& c, const std::string& method, const std::optional<json>& params) {
    auto response = c.Request(method, params ? &*params : nullptr);
    if (!response) {
        return c.status_;
    }
    if (!c.opt_.json) {
        c.Line(response->dump());
    }
    if (response->contains("error")) {
        return kSmctlFailed;
    }
    const json result = response->value("result", json());
    return result.is_object() && Text(result, "state") == "failed" ? kSmctlFailed : kSmctlOk;
}

int Watch(Command& c) {
    for (;;) {
        auto next = c.client_.NextNotification(Clock::time_point::max());
        if (!next) {
            return kSmctlOk;  // interrupted: the normal end of a watch
        }
        c.Line(c.opt_.json ? next->text : Clock24() + " " + Describe(*next));
    }
}

int Collect(Command& c, bool encrypt, bool upload, bool udisk) {
    const json params = {{"encrypt", encrypt}, {"upload", upload}, {"to_udisk", udisk}};
    auto response = c.Request(kCollectMethod, &params);
    if (!response) {
        return c.status_;
    }
    const json result = response->value("result", json::object());
    if (Text(result, "state") != "success") {
        return c.Failed(kCollectMethod, result, "collection");
    }
    c.Human("collection started");
    // "local" comes first; the deliveries follow only when it completed.
    std::set<std::string> expected = {"local"};
    if (upload) {
        expected.insert("upload");
    }
    if (udisk) {
        expected.insert("to_udisk");
    }
    int status = kSmctlOk;
    while (!expected.empty()) {
        auto next = c.Await({kNotifyCollect}, "collection");
        if (!next) {
            return c.status_;
        }
        const json p = next->Params();
        const std::string type = Text(p, "type");
        if (!expected.erase(type)) {
            continue;  // another client's collection
        }
        c.Show(*next);
        if (Text(p, "state") != "completed") {
            status = c.Failed(kNotifyCollect, p, "collection " + type);
            if (type == "local") {
                break;
            }
        }
    }
    return status;
}

int FirmwareCheck(Command& c) {
    auto response = c.Request(kCheckMethod, nullptr);
    if (!response) {
        return c.status_;
    }
    const json r = response->value("result", json::object());
    if (Text(r, "state") != "success") {
        return c.Failed(kNotifyCheck, r, "firmware check");
    }
    if (!Flag(r, "has_new")) {
        c.Human("firmware is up to date");
        return kSmctlOk;
    }
    c.Human("new firmware: " + Text(r, "version") + " (" + Text(r, "fullversion") + "), " +
            Text(r, "size") + " bytes");
    c.Human("  url:            " + Text(r, "url"));
    c.Human(std::string("  downloaded:     ") + YesNo(Flag(r, "has_downloaded")));
    c.Human(std::string("  downloading:    ") + YesNo(Flag(r, "is_downloading")));
    c.Human("  release notes:  " + r.value("release_notes", json()).dump());
    return kSmctlOk;
}

int FirmwareDownload(Command& c) {
    // The service sends no notification for a download it declines because
    // one runs or is done: ask first, and follow a running one instead.
    auto check = c.Request(kCheckMethod, nullptr);
    if (!check) {
        return c.status_;
    }
    const json r = check->value("result", json::object());
    if (Text(r, "state") != "success") {
        return c.Failed(kNotifyCheck, r, "firmware check");
    }
    if (!Flag(r, "has_new")) {
        c.Human("firmware is up to date; nothing to download");
        return kSmctlOk;
    }
    if (Flag(r, "has_downloaded")) {
        c.Human("firmware " + Text(r, "fullversion") + " is already downloaded");
        return kSmctlOk;
    }
    const bool attach = Flag(r, "is_downloading");
    if (!attach) {
        const json params = {{"fullversion", "new"}};
        auto response = c.Request(kDownloadMethod, &params);
        if (!response) {
            return c.status_;
        }
        const json result = response->value("result", json::object());
        if (Text(result, "state") != "success") {
            return c.Failed(kNotifyUpgrade, result, "firmware download");
        }
    }
    c.Human(std::string(attach ? "following the running download of " : "downloading ") +
            Text(r, "version") + " (" + Text(r, "fullversion") + "), " + Text(r, "size") +
            " bytes");

    ProgressBar bar(c.out_, c.terminal_, "downloading");
    const auto start = Clock::now();
    std::optional<std::pair<double, double>> first;  // (seconds, percent) of the first report
    for (;;) {
        auto next = c.Await({kNotifyUpgrade}, "firmware download");
        if (!next) {
            bar.Finish();
            return c.status_;
        }
        const json p = next->Params();
        const std::string state = Text(p, "state");
        if (state == "downloading") {
            if (c.opt_.json) {
                c.Show(*next);
                continue;
            }
            const double percent =
                p.value("percent", json(0)).is_number() ? p["percent"].get<double>() : 0;
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // Rate measured from the first report (or from 0 % at our
            // request), so that following a download half-way is right.
            if (!first) {
                first = attach ? std::make_pair(elapsed, percent) : std::make_pair(0.0, 0.0);
            }
            double left = -1;
            if (percent > first->second && elapsed > first->first) {
                left = (100 - percent) * (elapsed - first->first) / (percent - first->second);
            }
            bar.Update(percent, elapsed, left);
            continue;
        }
        if (Text(p, "reason") != "download") {
            continue;
        }
        bar.Finish();
        c.Show(*next);
        return state == "success" ? kSmctlOk : c.Failed(kNotifyUpgrade, p, "firmware download");
    }
}

int Upgrade(Command& c, const std::string& local_path, bool remote) {
    json params = {{"type", remote ? "remote" : "local"}};
    std::string what = "the downloaded firmware";
    if (!remote) {
        // The service runs elsewhere: only an absolute path means the same file there.
        std::error_code ec;
        const auto path = std::filesystem::absolute(local_path, ec);
        what = ec ? local_path : path.string();
        params["filepath"] = what;
    }
    auto response = c.Request(kUpgradeMethod, &params);
    if (!response) {
        return c.status_;
    }
    const json result = response->value("result", json::object());
    if (Text(result, "state") != "success") {
        return c.Failed(kNotifyUpgrade, result, "upgrade");
    }
    c.Human("installation of " + what + " started; the board restarts when it completes");
    // Success has no notification (the board restarts); a returning upgrade
    // script is reported as a failure.
    const auto deadline = Clock::now() + c.Timeout();
    while (Clock::now() < deadline) {
        auto next = c.client_.NextNotification(
            std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
        if (c.client_.Interrupted()) {
            c.err_ << "smctl: interrupted; the installation goes on in the service\n";
            return kSmctlInterrupted;
        }
        if (!c.client_.Connected()) {
            c.Human("the broker went away: the board is restarting");
            return kSmctlOk;
        }
        if (!next || next->Method() != kNotifyUpgrade) {
            continue;
        }
        const json p = next->Params();
        if (Text(p, "reason") != "upgrade") {
            continue;
        }
        c.Show(*next);
        return c.Failed(kNotifyUpgrade, p, "upgrade");
    }
    c.Human("no failure reported within " + Seconds(c.opt_.timeout_s) +
            "; the installation goes on");
    return kSmctlOk;
}

void SetUpLogging(bool verbose) {
    // The libraries log through spdlog's default logger, which writes to
    // stdout: smctl's stdout is for its own output only.
    auto logger = spdlog::stderr_logger_mt("smctl-log");
    logger->set_level(verbose ? spdlog::level::debug : spdlog::level::off);
    spdlog::set_default_logger(logger);
}

}  // namespace

bool StopSmctl() {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    g_stop_requested = true;
    if (!g_active) {
        return true;
    }
    g_active->Interrupt();
    return !g_active->Calling();
}

int RunSmctl(int argc, char** argv, std::ostream& out, std::ostream& err, bool terminal) {
    Options opt;
    CLI::App app{"Command-line client of system_mgmt (JSON-RPC over the local MQTT broker)",
                 "smctl"};
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--host", opt.host, "broker host")->capture_default_str();
    app.add_option("--port", opt.port, "broker port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--timeout", opt.timeout_s,
                   "seconds to wait for the broker, an answer, or the next news of background "
                   "work")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("--json", opt.json, "print what the service sent, one JSON document per line");
    app.add_flag("-v,--verbose", opt.verbose,
                 "log lines of the MQTT and JSON-RPC layers on stderr");

    auto* info = app.add_subcommand("info", "the device's identity (system.get_device_info)");

    bool encrypt = false;
    bool upload = false;
    bool udisk = false;
    auto* collect =
        app.add_subcommand("collect", "collect a diagnostic archive and wait for its deliveries");
    collect->add_flag("--encrypt", encrypt, "encrypt the archive");
    collect->add_flag("--upload", upload, "upload it to S3");
    collect->add_flag("--udisk", udisk, "copy it to the USB disk at /mnt/udisk");

    auto* firmware = app.add_subcommand("firmware", "firmware check and download");
    firmware->require_subcommand(1);
    auto* check = firmware->add_subcommand("check", "is there newer firmware?");
    auto* download = firmware->add_subcommand("download", "download and verify the newer firmware");

    std::string local_path;
    bool remote = false;
    auto* upgrade = app.add_subcommand("upgrade", "install a firmware image");
    auto* local_opt = upgrade->add_option("--local", local_path, "image file on the board");
    auto* remote_opt = upgrade->add_flag("--remote", remote, "the downloaded firmware");
    local_opt->excludes(remote_opt);
    upgrade->require_option(1);

    auto* watch = app.add_subcommand("watch", "print every notification until interrupted");

    std::string method;
    std::string params_text;
    auto* call = app.add_subcommand("call", "call any method and print the response");
    call->add_option("METHOD", method, "method name")->required();
    call->add_option("PARAMS", params_text, "params as JSON");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help
            return app.exit(e, out, err);
        }
        err << "smctl: " << e.what() << " (see smctl --help)\n";
        return kSmctlUsage;
    }
    std::optional<json> params;
    if (call->parsed() && !params_text.empty()) {
        params = json::parse(params_text, nullptr, false);
        if (params->is_discarded()) {
            err << "smctl: PARAMS is not valid JSON: " << params_text
                << " (see smctl call --help)\n";
            return kSmctlUsage;
        }
    }

    SetUpLogging(opt.verbose);
    Command command(opt, out, err, terminal && !opt.json);
    const int opened = command.Open();
    if (opened != kSmctlOk) {
        return opened;
    }
    if (info->parsed()) {
        return Info(command);
    }
    if (collect->parsed()) {
        return Collect(command, encrypt, upload, udisk);
    }
    if (check->parsed()) {
        return FirmwareCheck(command);
    }
    if (download->parsed()) {
        return FirmwareDownload(command);
    }
    if (upgrade->parsed()) {
        return Upgrade(command, local_path, remote);
    }
    if (watch->parsed()) {
        return Watch(command);
    }
    return Call(command, method, params);
}
