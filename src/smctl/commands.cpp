#include "smctl/commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "jsonrpc/json_bounds.h"
#include "smctl/progress_bar.h"
#include "smctl/render.h"
#include "smctl/session.h"
#include "smctl/smctl.h"

namespace smctl {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// "state":"success" in a method's result.
bool Accepted(const json& result) {
    return Text(result, "state") == protocol::kStateSuccess;
}

json ResultOf(const json& response) {
    const auto it = response.find("result");
    return it != response.end() && it->is_object() ? *it : json::object();
}

int RunInfo(Session& s, const CommandArgs&) {
    auto response = s.Request(protocol::kGetDeviceInfo, nullptr);
    if (!response) {
        return s.Status();
    }
    if (!s.Opt().json) {
        for (const std::string& line : InfoLines(ResultOf(*response))) {
            s.Human(line);
        }
    }
    return kSmctlOk;
}

// PARAMS parsed with the bounds the service parses it with.
std::optional<json> ParseParams(const std::string& text) {
    try {
        return ParseBounded(text.data(), text.size(), kMaxMessageNesting);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void DefineCall(CLI::App& command, CommandArgs& args) {
    command.add_option("METHOD", args.method, "method name")->required();
    command.add_option("PARAMS", args.params_text, "params as JSON")
        ->check(CLI::Validator(
            [](std::string& text) {
                return ParseParams(text) ? std::string() : "not valid JSON: " + text;
            },
            "JSON"));
}

int RunCall(Session& s, const CommandArgs& args) {
    std::optional<json> params;
    if (!args.params_text.empty()) {
        params = ParseParams(args.params_text);
    }
    auto response = s.Request(args.method, params ? &*params : nullptr);
    if (!response) {
        return s.Status();
    }
    s.Human(response->dump());
    if (response->contains("error")) {
        return kSmctlFailed;
    }
    return Text(ResultOf(*response), "state") == protocol::kStateFailed ? kSmctlFailed : kSmctlOk;
}

int RunWatch(Session& s, const CommandArgs&) {
    for (;;) {
        auto next = s.Client().NextNotification(Clock::time_point::max());
        if (!next) {
            return kSmctlOk;  // interrupted: the normal end of a watch
        }
        s.Line(s.Opt().json ? next->text : Clock24() + " " + EscapeControls(Describe(*next)));
    }
}

void DefineCollect(CLI::App& command, CommandArgs& args) {
    command.add_flag("--encrypt", args.encrypt, "encrypt the archive");
    command.add_flag("--upload", args.upload, "upload it to S3");
    command.add_flag("--udisk", args.udisk,
                     std::string("copy it to the USB disk at ") + kUdiskMountPoint);
}

int RunCollect(Session& s, const CommandArgs& args) {
    const json params = {
        {"encrypt", args.encrypt}, {"upload", args.upload}, {"to_udisk", args.udisk}};
    auto response = s.Request(protocol::kCollectSysinfo, &params);
    if (!response) {
        return s.Status();
    }
    const json result = ResultOf(*response);
    if (!Accepted(result)) {
        return s.Failed(protocol::kNotifyCollectSysinfo, result, "collection");
    }
    s.Human("collection started");
    // "local" comes first; the deliveries follow only when it completed.
    std::set<std::string> expected = {"local"};
    if (args.upload) {
        expected.insert("upload");
    }
    if (args.udisk) {
        expected.insert("to_udisk");
    }
    int status = kSmctlOk;
    while (!expected.empty()) {
        auto next = s.Await({protocol::kNotifyCollectSysinfo}, "collection");
        if (!next) {
            return s.Status();
        }
        const json p = next->Params();
        const std::string type = Text(p, "type");
        if (!expected.erase(type)) {
            continue;  // another client's collection
        }
        s.Show(*next);
        if (Text(p, "state") != protocol::kStateCompleted) {
            status = s.Failed(protocol::kNotifyCollectSysinfo, p, "collection " + type);
            if (type == "local") {
                break;
            }
        }
    }
    return status;
}

int RunFirmwareCheck(Session& s, const CommandArgs&) {
    auto response = s.Request(protocol::kUpgradeCheckRemote, nullptr);
    if (!response) {
        return s.Status();
    }
    const json r = ResultOf(*response);
    if (!Accepted(r)) {
        return s.Failed(protocol::kNotifySystemCheckRemote, r, "firmware check");
    }
    if (!Flag(r, "has_new")) {
        s.Human("firmware is up to date");
        return kSmctlOk;
    }
    s.Human("new firmware: " + Text(r, "version") + " (" + Text(r, "fullversion") + "), " +
            Text(r, "size") + " bytes");
    s.Human("  url:            " + Text(r, "url"));
    s.Human(std::string("  downloaded:     ") + YesNo(Flag(r, "has_downloaded")));
    s.Human(std::string("  downloading:    ") + YesNo(Flag(r, "is_downloading")));
    s.Human("  release notes:  " + r.value("release_notes", json()).dump());
    return kSmctlOk;
}

// Progress reports of a download until its outcome. `attach`: following a
// download that another client started.
int FollowDownload(Session& s, bool attach) {
    ProgressBar bar(s.Out(), s.Terminal(), "downloading");
    const auto start = Clock::now();
    std::optional<std::pair<double, double>> first;  // (seconds, percent) of the first report
    for (;;) {
        auto next = s.Await({protocol::kNotifySystemUpgrade}, "firmware download");
        if (!next) {
            bar.Finish();
            return s.Status();
        }
        const json p = next->Params();
        const std::string state = Text(p, "state");
        if (state == protocol::kStateDownloading) {
            if (s.Opt().json) {
                s.Show(*next);
                continue;
            }
            const auto it = p.find("percent");
            const double percent = it != p.end() && it->is_number() ? it->get<double>() : 0;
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
        s.Show(*next);
        return state == protocol::kStateSuccess
                   ? kSmctlOk
                   : s.Failed(protocol::kNotifySystemUpgrade, p, "firmware download");
    }
}

int RunFirmwareDownload(Session& s, const CommandArgs&) {
    // The service sends no notification for a download it declines because
    // one runs or is done: ask first, and follow a running one instead.
    auto check = s.Request(protocol::kUpgradeCheckRemote, nullptr);
    if (!check) {
        return s.Status();
    }
    const json r = ResultOf(*check);
    if (!Accepted(r)) {
        return s.Failed(protocol::kNotifySystemCheckRemote, r, "firmware check");
    }
    if (!Flag(r, "has_new")) {
        s.Human("firmware is up to date; nothing to download");
        return kSmctlOk;
    }
    if (Flag(r, "has_downloaded")) {
        s.Human("firmware " + Text(r, "fullversion") + " is already downloaded");
        return kSmctlOk;
    }
    const bool attach = Flag(r, "is_downloading");
    if (!attach) {
        const json params = {{"fullversion", "new"}};
        auto response = s.Request(protocol::kUpgradeDownloadFirmware, &params);
        if (!response) {
            return s.Status();
        }
        const json result = ResultOf(*response);
        if (!Accepted(result)) {
            return s.Failed(protocol::kNotifySystemUpgrade, result, "firmware download");
        }
    }
    s.Human(std::string(attach ? "following the running download of " : "downloading ") +
            Text(r, "version") + " (" + Text(r, "fullversion") + "), " + Text(r, "size") +
            " bytes");
    return FollowDownload(s, attach);
}

void DefineUpgrade(CLI::App& command, CommandArgs& args) {
    auto* local = command.add_option("--local", args.local_path, "image file on the board");
    auto* remote = command.add_flag("--remote", args.remote, "the downloaded firmware");
    local->excludes(remote);
    command.require_option(1);
}

// Success has no notification (the board restarts); a returning upgrade
// script is reported as a failure.
int AwaitInstallation(Session& s) {
    const auto deadline = Clock::now() + s.Timeout();
    while (Clock::now() < deadline) {
        // Short steps: the broker going away is seen by polling the link.
        auto next = s.Client().NextNotification(
            std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
        if (s.Client().Interrupted()) {
            s.Err() << "smctl: interrupted; the installation goes on in the service\n";
            return kSmctlInterrupted;
        }
        if (!s.Client().Connected()) {
            s.Human("the broker went away: the board is restarting");
            return kSmctlOk;
        }
        if (!next || next->Method() != protocol::kNotifySystemUpgrade) {
            continue;
        }
        const json p = next->Params();
        if (Text(p, "reason") != "upgrade") {
            continue;
        }
        s.Show(*next);
        return s.Failed(protocol::kNotifySystemUpgrade, p, "upgrade");
    }
    s.Human("no failure reported within " + Seconds(s.Opt().timeout_s) +
            "; the installation goes on");
    return kSmctlOk;
}

int RunUpgrade(Session& s, const CommandArgs& args) {
    json params = {{"type", args.remote ? "remote" : "local"}};
    std::string what = "the downloaded firmware";
    if (!args.remote) {
        // The service runs elsewhere: only an absolute path means the same file there.
        std::error_code ec;
        const auto path = std::filesystem::absolute(args.local_path, ec);
        what = ec ? args.local_path : path.string();
        params["filepath"] = what;
    }
    auto response = s.Request(protocol::kUpgrade, &params);
    if (!response) {
        return s.Status();
    }
    const json result = ResultOf(*response);
    if (!Accepted(result)) {
        return s.Failed(protocol::kNotifySystemUpgrade, result, "upgrade");
    }
    s.Human("installation of " + what + " started; the board restarts when it completes");
    return AwaitInstallation(s);
}

}  // namespace

const std::vector<Subcommand>& Subcommands() {
    static const std::vector<Subcommand> kTable = {
        {nullptr, "info", "the device's identity (system.get_device_info)", nullptr, RunInfo},
        {nullptr, "collect", "collect a diagnostic archive and wait for its deliveries",
         DefineCollect, RunCollect},
        {"firmware", "check", "is there newer firmware?", nullptr, RunFirmwareCheck},
        {"firmware", "download", "download and verify the newer firmware", nullptr,
         RunFirmwareDownload},
        {nullptr, "upgrade", "install a firmware image", DefineUpgrade, RunUpgrade},
        {nullptr, "watch", "print every notification until interrupted", nullptr, RunWatch},
        {nullptr, "call", "call any method and print the response", DefineCall, RunCall},
    };
    return kTable;
}

const std::vector<SubcommandGroup>& SubcommandGroups() {
    static const std::vector<SubcommandGroup> kGroups = {
        {"firmware", "firmware check and download"},
    };
    return kGroups;
}

}  // namespace smctl
