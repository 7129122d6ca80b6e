/*
 * Implements smctl subcommands and the table that declares them. A Define function binds a
 * command's options to CommandArgs; the matching Run function sends a request through the Session,
 * judges the result object and returns the exit status. Where the request only starts the work,
 * the Run function can go on into a loop that reads notifications until the outcome is known. The
 * Session is shared by all these steps and carries the connection, the output and the status to
 * return when no answer came.
 */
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
#include "smctl/status.h"

namespace smctl {

using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// "state":"success" in a method's result.
bool Accepted(const json& result) {
    return Text(result, "state") == protocol::kStateSuccess;
}

// A result that is missing or not an object becomes an empty object, so callers can read fields
// from it without checking its type first.
json ResultOf(const json& response) {
    const auto it = response.find("result");
    return it != response.end() && it->is_object() ? *it : json::object();
}

// One flag with two names: --wait stores true and --no-wait, marked by the "!", stores false. With
// neither given, args.wait keeps the value it had before parsing.
void DefineWait(CLI::App& command, CommandArgs& args, const char* what) {
    command.add_flag("--wait,!--no-wait", args.wait,
                     std::string("wait for the outcome of the ") + what +
                         " (default), or end once the service has started it");
}

int RunInfo(Session& s, const CommandArgs&) {
    auto response = s.Request(protocol::kGetDeviceInfo, nullptr);
    // No response means the Session already holds the status to exit with, and the command only
    // passes it on. The other commands here that send a request do the same.
    if (!response) {
        return s.Status();
    }
    const json result = ResultOf(*response);
    s.Set("result", result);
    for (const std::string& line : InfoLines(result)) {
        s.Say(line);
    }
    return kSmctlOk;
}

// PARAMS parsed with the bounds the service parses it with.
std::optional<json> ParseParams(const std::string& text) {
    try {
        return ParseBounded(text.data(), text.size(), kMaxMessageNesting);
    } catch (const std::exception&) {
        // Whatever ParseBounded throws as a std::exception ends up as nullopt, so the validator
        // and RunCall test a value instead of catching.
        return std::nullopt;
    }
}

std::string ServedMethods() {
    // Built from the protocol's own list, so the help text and the refusal message follow a change
    // to that list.
    std::string list;
    for (std::string_view method : protocol::kServedMethods) {
        list += (list.empty() ? "" : ", ") + std::string(method);
    }
    return list;
}

// The options write into `args` and the callback reads it through a reference, so `args` must
// outlive the parsing of the command line.
void DefineCall(CLI::App& command, CommandArgs& args) {
    command.add_option("METHOD", args.method, "one of " + ServedMethods() + " (any with --force)")
        ->required();
    command.add_option("PARAMS", args.params_text, "params as JSON")
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11 takes an empty string from a validator as success and any other text as
                // the error message.
                return ParseParams(text) ? std::string() : "not valid JSON: " + text;
            },
            "JSON"));
    command.add_flag("--force", args.force, "send METHOD even if the service does not serve it");
    // The service answers nothing to a method it does not serve: refuse a
    // misspelt one at once rather than wait out --timeout.
    command.callback([&args] {
        // The callback runs after the options have been stored, so --force counts wherever it
        // stands on the command line.
        const auto& served = protocol::kServedMethods;
        if (!args.force && std::find(served.begin(), served.end(), args.method) == served.end()) {
            throw CLI::ValidationError("METHOD", "the service does not serve " + args.method +
                                                     " (it serves " + ServedMethods() +
                                                     "; --force sends it anyway)");
        }
    });
}

// Prints the whole response before judging it, so an error is shown in full too. An "error" member
// or a result whose state is failed makes the command fail; any other result, even one that is not
// an object, counts as success.
int RunCall(Session& s, const CommandArgs& args) {
    std::optional<json> params;
    // The validator has already put this text through the same parse, so an empty `params` below
    // means that PARAMS was left out, and the request then gets a null pointer.
    if (!args.params_text.empty()) {
        params = ParseParams(args.params_text);
    }
    auto response = s.Request(args.method, params ? &*params : nullptr);
    if (!response) {
        return s.Status();
    }
    s.Say(response->dump());
    if (const auto error = response->find("error"); error != response->end()) {
        return s.Fail(kSmctlFailed, args.method + " answered with an error: " + error->dump());
    }
    const json result = response->value("result", json());
    s.Set("result", result);
    if (result.is_object() && Text(result, "state") == protocol::kStateFailed) {
        return s.Failed("", result, args.method);
    }
    return kSmctlOk;
}

int RunWatch(Session& s, const CommandArgs&) {
    s.StreamAll();
    for (;;) {
        // time_point::max() stands for no deadline, so --timeout does not end a watch.
        auto next = s.Client().NextNotification(Clock::time_point::max());
        if (!next) {  // interrupted: the normal end of a watch
            return s.Done("watch ended", /*said=*/true);
        }
        if (s.Json()) {
            s.Stream(*next);
        } else {
            // Flushed after each line, so that output going to a pipe or a file shows a
            // notification as soon as it arrives.
            s.Out() << Clock24() << ' ' << EscapeControls(Describe(*next)) << '\n' << std::flush;
        }
    }
}

void DefineCollect(CLI::App& command, CommandArgs& args) {
    command.add_flag("--encrypt", args.encrypt, "encrypt the archive");
    command.add_flag("--upload", args.upload, "upload it to S3");
    command.add_flag("--udisk", args.udisk,
                     std::string("copy it to the USB disk at ") + kUdiskMountPoint);
    DefineWait(command, args, "collection");
}

// The deliveries of a collection until the last one asked for.
int FollowCollection(Session& s, const CommandArgs& args) {
    // "local" comes first; the deliveries follow only when it completed.
    std::set<std::string> expected = {"local"};
    if (args.upload) {
        expected.insert("upload");
    }
    if (args.udisk) {
        expected.insert("to_udisk");
    }
    int status = kSmctlOk;
    std::string last;
    // Each report asked for is struck off when it arrives. With --upload alone the set goes from
    // {local, upload} to {upload} to empty, so two matching reports end the loop.
    while (!expected.empty()) {
        auto next = s.Await({protocol::kNotifyCollectSysinfo}, "collection");
        if (!next) {
            return s.Status();
        }
        const json p = next->Params();
        const std::string type = Text(p, "type");
        // erase returns how many entries it removed, so 0 covers a type that was not asked for as
        // well as a second report of one already counted.
        if (!expected.erase(type)) {
            continue;  // another client's collection
        }
        s.Follow(*next);
        if (Text(p, "state") != protocol::kStateCompleted) {
            // A failed upload does not end the wait for the USB copy, which reports separately.
            // The status stays failed even if the later delivery completes.
            status = s.Failed(protocol::kNotifyCollectSysinfo, p, "collection " + type);
            if (type == "local") {
                break;
            }
        }
        last = Describe(*next);
    }
    return status == kSmctlOk ? s.Done(last, /*said=*/true) : status;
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
    // An accepted request only means that the collection has begun; whether it worked is known
    // from the notifications that FollowCollection reads.
    if (!args.wait) {
        return s.Done("collection started; `smctl watch` follows it");
    }
    s.Say("collection started");
    return FollowCollection(s, args);
}

int RunFirmwareCheck(Session& s, const CommandArgs&) {
    auto response = s.Request(protocol::kUpgradeCheckRemote, nullptr);
    if (!response) {
        return s.Status();
    }
    const json r = ResultOf(*response);
    // Recorded before the result is judged, so that a refusal leaves the service's answer in the
    // record as well.
    s.Set("result", r);
    if (!Accepted(r)) {
        return s.Failed(protocol::kNotifySystemCheckRemote, r, "firmware check");
    }
    if (!Flag(r, "has_new")) {
        return s.Done("firmware is up to date");
    }
    s.Say("  url:            " + Text(r, "url"));
    s.Say(std::string("  downloaded:     ") + YesNo(Flag(r, "has_downloaded")));
    s.Say(std::string("  downloading:    ") + YesNo(Flag(r, "is_downloading")));
    // dump() keeps the notes on one line whatever their JSON type, with line breaks inside strings
    // escaped; absent notes print as null.
    s.Say("  release notes:  " + r.value("release_notes", json()).dump());
    return s.Done("new firmware: " + Text(r, "version") + " (" + Text(r, "fullversion") + "), " +
                  Text(r, "size") + " bytes");
}

// Progress reports of a download until its outcome. `attach`: following a
// download that another client started.
int FollowDownload(Session& s, bool attach) {
    ProgressBar bar(s.Out(), s.Terminal(), "downloading");
    // Elapsed time counts from here, the moment this client begins to follow, even when the
    // download itself started earlier.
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
            s.Follow(*next, /*human=*/false, /*progress=*/true);
            const auto it = p.find("percent");
            // A percent that is missing or not a number counts as 0 rather than ending the
            // command.
            const double percent = it != p.end() && it->is_number() ? it->get<double>() : 0;
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // Rate measured from the first report (or from 0 % at our
            // request), so that following a download half-way is right.
            if (!first) {
                first = attach ? std::make_pair(elapsed, percent) : std::make_pair(0.0, 0.0);
            }
            double left = -1;
            // Both tests are needed: they keep the divisor positive and the rate meaningful. When
            // attached, the first report is compared with itself, so `left` keeps its -1 until a
            // later report shows progress.
            if (percent > first->second && elapsed > first->first) {
                // Attached, with 40 % at 2 s first and 60 % at 12 s now: 40 * 10 / 20 = 20 s left.
                // For a download of our own, 25 % at 10 s gives 75 * 10 / 25 = 30 s.
                left = (100 - percent) * (elapsed - first->first) / (percent - first->second);
            }
            if (!s.Json()) {
                bar.Update(percent, elapsed, left);
            }
            continue;
        }
        // The same notification also reports installations, with the reason "upgrade". Progress is
        // recognised by its state alone, but an outcome counts only when its reason is "download".
        if (Text(p, "reason") != "download") {
            continue;
        }
        // The bar is finished on both ways out of the loop, before anything more is printed.
        bar.Finish();
        s.Follow(*next, false);
        if (state == protocol::kStateSuccess) {
            return s.Done(Describe(*next));
        }
        s.Say(Describe(*next));
        return s.Failed(protocol::kNotifySystemUpgrade, p, "firmware download");
    }
}

// The check decides the path. Nothing new and already downloaded both end at once through Done, a
// running download is followed without a second request, and otherwise a download is requested
// first.
int RunFirmwareDownload(Session& s, const CommandArgs& args) {
    // The service sends no notification for a download it declines because
    // one runs or is done: ask first, and follow a running one instead.
    auto check = s.Request(protocol::kUpgradeCheckRemote, nullptr);
    if (!check) {
        return s.Status();
    }
    const json r = ResultOf(*check);
    s.Set("result", r);
    if (!Accepted(r)) {
        return s.Failed(protocol::kNotifySystemCheckRemote, r, "firmware check");
    }
    if (!Flag(r, "has_new")) {
        return s.Done("firmware is up to date; nothing to download");
    }
    if (Flag(r, "has_downloaded")) {
        return s.Done("firmware " + Text(r, "fullversion") + " is already downloaded");
    }
    // Besides skipping the request, this picks the wording of the messages and tells
    // FollowDownload where to measure the rate from.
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
    const std::string what =
        Text(r, "version") + " (" + Text(r, "fullversion") + "), " + Text(r, "size") + " bytes";
    if (!args.wait) {
        return s.Done(std::string(attach ? "a download of " : "downloading ") + what +
                      (attach ? " is already running" : "") + "; `smctl watch` follows it");
    }
    s.Say(std::string(attach ? "following the running download of " : "downloading ") + what);
    return FollowDownload(s, attach);
}

void DefineUpgrade(CLI::App& command, CommandArgs& args) {
    auto* local = command.add_option("--local", args.local_path, "image file on the board");
    auto* remote = command.add_flag("--remote", args.remote, "the downloaded firmware");
    local->excludes(remote);
    // Exactly one option must be given. excludes alone refuses the pair but would let a bare
    // "smctl upgrade" through; with both rules RunUpgrade can take a missing --remote to mean
    // --local.
    command.require_option(1);
}

// Success has no notification (the board restarts); a returning upgrade
// script is reported as a failure.
int AwaitInstallation(Session& s) {
    // Fixed once, so unrelated notifications do not extend the wait. Each step is also cut to it:
    // with 50 ms left the wait is 50 ms, not 200.
    const auto deadline = Clock::now() + s.Timeout();
    while (Clock::now() < deadline) {
        // Short steps: the broker going away is seen by polling the link.
        auto next = s.Client().NextNotification(
            std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
        // Tested before the link, so an interruption is reported as one even if the broker went
        // away during the same step.
        if (s.Client().Interrupted()) {
            return s.Fail(kSmctlInterrupted,
                          "interrupted; the installation goes on in the service");
        }
        if (!s.Client().Connected()) {
            return s.Done("the broker went away: the board is restarting");
        }
        // An empty `next` is normal here: a 200 ms step passed without news, and the loop polls
        // again.
        if (!next || next->Method() != protocol::kNotifySystemUpgrade) {
            continue;
        }
        const json p = next->Params();
        // A report about a download can arrive during the wait and is skipped. One with the reason
        // "upgrade" is taken as a failure without looking at its state, because success sends
        // none.
        if (Text(p, "reason") != "upgrade") {
            continue;
        }
        s.Follow(*next);
        return s.Failed(protocol::kNotifySystemUpgrade, p, "upgrade");
    }
    // Silence until the deadline is no sign of failure, so this ends through Done and not through
    // Fail.
    return s.Done("no failure reported within " + Seconds(s.Opt().timeout_s) +
                  "; the installation goes on");
}

int RunUpgrade(Session& s, const CommandArgs& args) {
    json params = {{"type", args.remote ? "remote" : "local"}};
    std::string what = "the downloaded firmware";
    if (!args.remote) {
        // The service runs elsewhere: only an absolute path means the same file there.
        std::error_code ec;
        // Resolved against the directory smctl runs in: from /tmp, image.bin is sent as
        // /tmp/image.bin. The file need not exist for this, and with `ec` a failure does not
        // throw; the path then goes out as it was typed.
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
    s.Say("installation of " + what + " started; the board restarts when it completes");
    return AwaitInstallation(s);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. A row without a group starts with nullptr, and a null in the place of the Define
// function stands for a command that adds no options of its own.
const std::vector<Subcommand>& Subcommands() {
    static const std::vector<Subcommand> kTable = {
        {nullptr, "status", "what the board is doing: identity, firmware, running work, broker",
         "smctl status\nsmctl status --json", nullptr, RunStatus},
        {nullptr, "info", "the device's identity (system.get_device_info)",
         "smctl info\nsmctl --json info", nullptr, RunInfo},
        {nullptr, "collect", "collect a diagnostic archive and wait for its deliveries",
         "smctl collect\nsmctl collect --encrypt --upload --udisk\nsmctl collect --no-wait",
         DefineCollect, RunCollect},
        {"firmware", "check", "is there newer firmware?", "smctl firmware check", nullptr,
         RunFirmwareCheck},
        {"firmware", "download", "download and verify the newer firmware",
         "smctl firmware download\nsmctl firmware download --no-wait\n"
         "smctl --json-stream firmware download",
         [](CLI::App& command, CommandArgs& args) { DefineWait(command, args, "download"); },
         RunFirmwareDownload},
        {nullptr, "upgrade", "install a firmware image",
         "smctl upgrade --remote\nsmctl --timeout 120 upgrade --local /userdata/image.bin",
         DefineUpgrade, RunUpgrade},
        {nullptr, "watch", "print every notification until interrupted",
         "smctl watch\nsmctl --json watch", nullptr, RunWatch},
        {nullptr, "call", "call a method of the service and print the response",
         "smctl call system.upgrade_check_remote\n"
         "smctl call system.collect_sysinfo '{\"encrypt\":false,\"upload\":false,"
         "\"to_udisk\":false}'",
         DefineCall, RunCall},
    };
    return kTable;
}

// Holds the description for the group name that rows of Subcommands carry in their first column.
// The two are tied by that string alone, so a renamed group has to change in both tables.
const std::vector<SubcommandGroup>& SubcommandGroups() {
    static const std::vector<SubcommandGroup> kGroups = {
        {"firmware", "firmware check and download"},
    };
    return kGroups;
}

}  // namespace smctl
