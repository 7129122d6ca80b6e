/*
 * Runs one subcommand's exchange with the service and reports it as text or JSON. Open must come
 * first: it registers the client for StopActiveSession, probes the broker and connects. Request
 * and Await then fetch answers and outcomes, collecting data in report_ or passing failures to
 * Fail, and Finish prints the collected report in JSON mode. The globals let another thread stop
 * the session, and g_active_mutex guards them.
 */
#include "smctl/session.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "app/constants.h"
#include "smctl/broker_probe.h"
#include "smctl/render.h"
#include "smctl/smctl.h"

namespace smctl {

using json = nlohmann::json;

namespace {

std::mutex g_active_mutex;
SmctlClient* g_active = nullptr;  // guarded by g_active_mutex
bool g_probing = false;           // guarded by g_active_mutex; a probe cannot be cut short
bool g_stop_requested = false;    // guarded by g_active_mutex
std::string g_stop_report;        // guarded by g_active_mutex; the JSON of an abrupt stop

constexpr char kInterruptedAnswer[] = "interrupted while waiting for an answer";

}  // namespace

std::string JsonReport(const std::string& command, int status, const std::string& error) {
    json report = {{"command", command}, {"exit_status", status}};
    if (!error.empty()) {
        report["error"] = error;
    }
    // The indent of -1 keeps the report on one line, and the replace handler substitutes invalid
    // UTF-8 where dump would otherwise throw.
    return report.dump(-1, ' ', false, json::error_handler_t::replace);
}

// With no session registered the request is only remembered, and Open passes it to the client
// later. False means a probe or a call is under way, so the caller has to end the process itself
// and print the report, which is empty outside JSON mode.
bool StopActiveSession(std::string* report) {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    g_stop_requested = true;
    if (!g_active) {
        return true;
    }
    // Interrupt comes before the copy, which can throw when memory runs out, so the client is told
    // in either case.
    g_active->Interrupt();
    *report = g_stop_report;
    return !g_probing && !g_active->Calling();
}

Session::Session(const Options& options, std::string command, std::ostream& out, std::ostream& err,
                 bool terminal)
    : opt_(options),
      command_(std::move(command)),
      out_(out),
      err_(err),
      terminal_(terminal),
      client_(options.host, options.port) {
    report_["responses"] = json::array();
    if (!opt_.json_stream) {
        report_["notifications"] = json::array();
    }
}

// Members are destroyed after this body, so clearing g_active under the lock keeps the stopping
// thread from calling a client that is gone.
Session::~Session() {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    g_active = nullptr;
}

int Session::Open() {
    {
        std::lock_guard<std::mutex> lock(g_active_mutex);
        g_active = &client_;
        g_probing = true;
        // Built in advance because an abrupt stop never reaches Finish.
        g_stop_report = Json() ? JsonReport(command_, kSmctlInterrupted, kInterruptedAnswer) : "";
        // Catches a stop that came before g_active was set and so reached no client.
        if (g_stop_requested) {
            client_.Interrupt();
        }
    }
    const std::string where = opt_.host + ":" + std::to_string(opt_.port);
    std::string detail;
    // Runs without the lock, or StopActiveSession would block until the probe ended. The probe and
    // Connect are each given the full timeout; they do not share it.
    const BrokerProbe probe = ProbeBroker(opt_.host, opt_.port, Timeout(), &detail);
    {
        std::lock_guard<std::mutex> lock(g_active_mutex);
        g_probing = false;
    }
    switch (probe) {
        case BrokerProbe::kRefused:
            return Fail(kSmctlUnreachable, "broker refused the connection at " + where +
                                               " (check that mosquitto is running, and "
                                               "--host/--port)");
        case BrokerProbe::kUnreachable:
            return Fail(kSmctlUnreachable, "cannot reach the MQTT broker at " + where + ": " +
                                               detail + " (check --host and the network)");
        case BrokerProbe::kSilent:
            return Fail(kSmctlUnreachable, "no answer from the MQTT broker at " + where +
                                               " within " + Seconds(opt_.timeout_s) +
                                               " (check --host/--port and the network)");
        case BrokerProbe::kListening:
            break;
    }
    if (client_.Connect(Timeout())) {
        return kSmctlOk;
    }
    if (client_.Interrupted()) {
        return Fail(kSmctlInterrupted, "interrupted");
    }
    return Fail(kSmctlUnreachable, "the MQTT broker at " + where +
                                       " did not accept the connection within " +
                                       Seconds(opt_.timeout_s) + " (check mosquitto's log)");
}

// When this returns nullopt, Fail has already printed the error and set status_, so the caller
// need not report it again. An answer that did arrive is used even if an interrupt came too, and
// it is recorded whatever it holds.
std::optional<json> Session::Request(const std::string& method, const json* params) {
    auto response = client_.Call(method, params, Timeout());
    if (!response && client_.Interrupted()) {
        Fail(kSmctlInterrupted, kInterruptedAnswer);
        return std::nullopt;
    }
    if (!response) {
        Fail(kSmctlNoAnswer, "no answer to " + method + " within " + Seconds(opt_.timeout_s) +
                                 " (check that system_mgmt is running; it answers nothing to "
                                 "bad parameters)");
        return std::nullopt;
    }
    report_["responses"].push_back(*response);
    return response;
}

std::optional<SmctlNotification> Session::Await(const std::set<std::string>& methods,
                                                const std::string& what) {
    // Fixed once before the loop, so unrelated notifications cannot extend the wait.
    const auto deadline = Clock::now() + Timeout();
    for (;;) {
        auto next = client_.NextNotification(deadline);
        if (!next && client_.Interrupted()) {
            Fail(kSmctlInterrupted,
                 "interrupted; the " + what + " goes on in the service (`smctl watch` follows it)");
            return std::nullopt;
        }
        if (!next) {
            Fail(kSmctlNoOutcome, "no outcome of the " + what + " within " +
                                      Seconds(opt_.timeout_s) +
                                      "; it goes on in the service (`smctl watch` follows it, "
                                      "--timeout waits longer; the service log is " +
                                      kLogFilePath + ")");
            return std::nullopt;
        }
        // Notifications with other methods are taken and dropped here; a later Await will not see
        // them.
        if (methods.count(next->Method())) {
            return next;
        }
    }
}

void Session::Follow(const SmctlNotification& n, bool human, bool progress) {
    if (opt_.json_stream) {
        Line(n.text);
    } else if (Json()) {
        json& kept = report_["notifications"];
        // A run of progress reports keeps only its latest: 40%, 41%, 42% and then a final state
        // leave two entries, 42% and the final state. back() is valid because last_was_progress_
        // is set only after an entry was stored.
        if (progress && last_was_progress_) {
            kept.back() = *n.doc;
        } else {
            kept.push_back(*n.doc);
        }
        last_was_progress_ = progress;
    } else if (human) {
        Line(EscapeControls(Describe(n)));
    }
}

// For commands that print through Stream: without this the final report would carry an empty
// notifications array. Erasing an absent key does nothing.
void Session::StreamAll() {
    report_.erase("notifications");
}

void Session::Stream(const SmctlNotification& n) {
    Line(n.text);
}

void Session::Say(const std::string& text) {
    if (!Json()) {
        Line(EscapeControls(text));
    }
}

// Pass said as true when the person has already seen the text; the JSON report gets it either way.
int Session::Done(const std::string& text, bool said) {
    if (!said) {
        Say(text);
    }
    report_["message"] = text;
    return kSmctlOk;
}

// Only the stderr line is escaped here; the report keeps the raw text, as JSON does its own
// quoting. status_ holds the status for Request and Await, whose nullopt cannot carry it.
int Session::Fail(int status, const std::string& text) {
    const std::string line = EscapeControls(text);
    err_ << "smctl: " << line << '\n' << std::flush;
    report_["error"] = text;
    status_ = status;
    return status;
}

// Joins reason and message, whichever exist: "upgrade" and "network abort" give "failed: upgrade:
// network abort", then the hint in brackets.
int Session::Failed(const std::string& method, const json& p, const std::string& what) {
    std::string detail = Text(p, "reason");
    if (p.contains("message")) {
        detail = detail.empty() ? Text(p, "message") : detail + ": " + Text(p, "message");
    }
    return Fail(kSmctlFailed, what + " failed" + (detail.empty() ? "" : ": " + detail) + " (" +
                                  Hint(method, p) + ")");
}

void Session::Set(const char* key, json value) {
    report_[key] = std::move(value);
}

int Session::Finish(int status) {
    if (Json()) {
        json report = {{"command", command_}, {"exit_status", status}};
        // update overwrites, so a key stored through Set as "command" or "exit_status" would
        // replace the value above.
        report.update(report_);
        // Peer text is valid UTF-8 (the parser checks); the replacement
        // only guards what smctl itself was given.
        Line(report.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return status;
}

void Session::Line(const std::string& text) {
    // Flushed per line so that a reader on a pipe sees it at once, and because _exit in main's
    // signal thread does not flush streams.
    out_ << text << '\n' << std::flush;
}

std::chrono::milliseconds Session::Timeout() const {
    // Rounded to whole milliseconds: 0.5 s gives 500, and anything under half a millisecond gives
    // 0.
    return std::chrono::milliseconds(std::llround(opt_.timeout_s * 1000));
}

}  // namespace smctl
