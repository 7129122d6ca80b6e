/*
 * Builds the `smctl status` screen from two requests and the notifications that arrive around
 * them. RunStatus collects everything in one JSON object, `board`: the answers first, then what
 * Listen takes from the client's queue and ReadActivity sorts into members. The same object
 * becomes part of the JSON report or is turned into text by StatusLines, so both outputs tell the
 * same facts. Listen has to follow the requests, because the firmware answer decides whether it
 * waits for a percentage.
 */
#include "smctl/status.h"

#include <algorithm>
#include <cstdio>

#include "app/protocol.h"
#include "smctl/render.h"
#include "smctl/session.h"
#include "smctl/smctl.h"

namespace smctl {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The service reports download progress at most once a second: a little
// more than that finds the percent of a running download.
constexpr std::chrono::milliseconds kProgressWait{2500};

// Falls back to an empty object when "result" is absent or of another type, so the later lookups
// by key always have an object to work on.
json ResultOf(const json& response) {
    const auto it = response.find("result");
    return it != response.end() && it->is_object() ? *it : json::object();
}

// Pads the name to 14 columns plus a space, so the values line up: "broker" is followed by nine
// spaces. The value is escaped here because it may hold text received from the service.
std::string Row(const char* name, const std::string& value) {
    char label[32];
    std::snprintf(label, sizeof label, "%-14s ", name);
    return label + EscapeControls(value);
}

// What the notifications seen tell about the running work; the last of each
// kind wins.
void ReadActivity(const SmctlNotification& n, json& board) {
    const json p = n.Params();
    const std::string method = n.Method();
    if (method == protocol::kNotifyCollectSysinfo) {
        board["collection"] = Describe(n);
    } else if (method == protocol::kNotifySystemUpgrade) {
        const std::string state = Text(p, "state");
        if (state == protocol::kStateDownloading && p.contains("percent")) {
            board["firmware"]["percent"] = p["percent"];
        } else if (state == protocol::kStateUpgrading || Text(p, "reason") == "upgrade") {
            // News with the reason "upgrade" counts as installation news even when its state is
            // not the upgrading one.
            board["installation"] = Describe(n);
        }
    }
    // Each notification is kept in full, also one that matched no branch above.
    board["activity"].push_back(*n.doc);
}

// Takes what came while the requests ran, and waits for one progress report
// when a download runs.
void Listen(Session& s, json& board, bool downloading) {
    // One deadline for the whole loop, so unrelated notifications cannot extend the wait. A
    // timeout of 1 s waits at most 1 s; one of 30 s is cut to 2.5 s.
    const auto deadline = Clock::now() + std::min(s.Timeout(), kProgressWait);
    for (;;) {
        // Testing `downloading` first matters: board["firmware"] would create the member, and
        // StatusLines would then print a firmware line without a check. Once a percentage is in,
        // the deadline becomes now and the loop just empties the queue.
        const bool want_percent = downloading && !board["firmware"].contains("percent");
        auto next = s.Client().NextNotification(want_percent ? deadline : Clock::now());
        if (!next) {
            return;
        }
        ReadActivity(*next, board);
    }
}

}  // namespace

int RunStatus(Session& s, const CommandArgs&) {
    json board = {
        {"broker",
         {{"address", s.Opt().host + ":" + std::to_string(s.Opt().port)}, {"reachable", true}}},
        {"service", "answering"},
        {"installation", "none reported"},
        {"collection", "none reported"},
        {"activity", json::array()}};
    int status = kSmctlOk;
    if (auto info = s.Request(protocol::kGetDeviceInfo, nullptr)) {
        board["identity"] = ResultOf(*info);
        // Asked only after the first answer, so a silent service costs one timeout and not two.
        if (auto check = s.Request(protocol::kUpgradeCheckRemote, nullptr)) {
            board["firmware"] = ResultOf(*check);
        }
    }
    if (s.Status() != kSmctlOk) {
        status = s.Status();
        board["service"] = s.Status() == kSmctlNoAnswer ? "no answer" : "interrupted";
    }
    // A service that did not answer may still have sent notifications, so they are read in that
    // case too; after an interrupt the command ends without listening.
    if (status != kSmctlInterrupted) {
        Listen(s, board, Flag(board.value("firmware", json::object()), "is_downloading"));
    }
    s.Set("board", board);
    if (!s.Json()) {
        for (const std::string& line : StatusLines(board)) {
            s.Out() << line << '\n';
        }
        s.Out() << std::flush;
    }
    return status;
}

std::vector<std::string> StatusLines(const json& board) {
    std::vector<std::string> lines;
    const json broker = board.value("broker", json::object());
    lines.push_back(Row("broker", Text(broker, "address") + ", reachable"));
    lines.push_back(Row("service", Text(board, "service")));
    for (const std::string& line : InfoLines(board.value("identity", json::object()))) {
        lines.push_back(EscapeControls(line));
    }
    if (board.contains("firmware")) {
        const json& f = board["firmware"];
        std::string text = "up to date";
        // Tested before has_new, since a failed check says nothing about whether a new version
        // exists.
        if (Text(f, "state") != protocol::kStateSuccess) {
            text = "check failed (" + Hint(protocol::kNotifySystemCheckRemote, f) + ")";
        } else if (Flag(f, "has_new")) {
            text = "new " + Text(f, "version") + " (" + Text(f, "fullversion") + "), " +
                   Text(f, "size") + " bytes; downloaded: " + YesNo(Flag(f, "has_downloaded"));
        }
        lines.push_back(Row("firmware", text));
        if (Flag(f, "is_downloading")) {
            const auto percent = f.find("percent");
            char text_percent[32] = "percent not reported yet";
            // The percentage is passed on as received, and get<double> throws on a non-number, so
            // anything else keeps the default text. A value of 45.678 prints as "45.7%".
            if (percent != f.end() && percent->is_number()) {
                std::snprintf(text_percent, sizeof text_percent, "%.1f%%", percent->get<double>());
            }
            lines.push_back(Row("download", std::string("running, ") + text_percent));
        }
    }
    lines.push_back(Row("installation", Text(board, "installation")));
    lines.push_back(Row("collection", Text(board, "collection")));
    return lines;
}

}  // namespace smctl
