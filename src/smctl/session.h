// One run of a subcommand: the options, the output streams and the broker
// session, with the steps every subcommand shares (connect, request, wait
// for a notification, report an outcome). It also keeps what the final JSON
// object reports: the responses, the notifications followed, the outcome.
// StopSmctl reaches the running session through a registry guarded by its
// own mutex.
//
// Threads: the command's thread makes every call; StopActiveSession runs on
// the signal thread.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "smctl/smctl_client.h"

namespace smctl {

struct Options {
    std::string host = "127.0.0.1";
    int port = 1883;
    double timeout_s = 30;
    bool json = false;
    bool json_stream = false;  // implies json
    bool verbose = false;
};

// The final object for an outcome reached without a session (usage errors).
std::string JsonReport(const std::string& command, int status, const std::string& error);

class Session {
public:
    using Clock = std::chrono::steady_clock;

    Session(const Options& options, std::string command, std::ostream& out, std::ostream& err,
            bool terminal);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // kSmctlOk, or the exit status (after its error line) when the broker is
    // not reached.
    int Open();

    // The response; nullopt after the error line when none came (the exit
    // status is then Status()).
    std::optional<nlohmann::json> Request(const std::string& method, const nlohmann::json* params);

    // The next notification of one of `methods`, waiting at most --timeout;
    // nullopt after the error line (Status() says why). `what` names the
    // work for that line ("collection").
    std::optional<SmctlNotification> Await(const std::set<std::string>& methods,
                                           const std::string& what);

    // A notification of the running work: kept for the final object (or
    // printed as sent with --json-stream); `human` also prints its line. Of
    // consecutive `progress` reports the object keeps the latest only, so an
    // hour's download does not pile up thousands of them.
    void Follow(const SmctlNotification& n, bool human = true, bool progress = false);

    // Notifications printed as sent, one per line (watch with --json): after
    // StreamAll the final object has no "notifications" array.
    void StreamAll();
    void Stream(const SmctlNotification& n);

    // A line for a person, escaped; nothing with --json.
    void Say(const std::string& text);
    // The outcome of a success: said (unless `said` already), and the final
    // object's "message"; kSmctlOk.
    int Done(const std::string& text, bool said = false);
    // An error line on stderr, and the final object's "error"; `status`.
    int Fail(int status, const std::string& text);
    // A failure the service reported, with the hint for it; kSmctlFailed.
    int Failed(const std::string& method, const nlohmann::json& params, const std::string& what);
    // A member of the final object ("result", "board").
    void Set(const char* key, nlohmann::json value);

    // Prints the final object with --json; returns `status`.
    int Finish(int status);

    std::chrono::milliseconds Timeout() const;
    const Options& Opt() const { return opt_; }
    bool Json() const { return opt_.json || opt_.json_stream; }
    std::ostream& Out() { return out_; }
    std::ostream& Err() { return err_; }
    bool Terminal() const { return terminal_; }
    SmctlClient& Client() { return client_; }
    int Status() const { return status_; }

private:
    void Line(const std::string& text);

    const Options& opt_;
    std::string command_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    SmctlClient client_;
    int status_ = 0;
    nlohmann::json report_ = nlohmann::json::object();  // the final object's members so far
    bool last_was_progress_ = false;  // the last of report_["notifications"] is a progress report
};

// Interrupts the running session (see StopSmctl).
bool StopActiveSession(std::string* report);

}  // namespace smctl
