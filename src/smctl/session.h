// One run of a subcommand: the options, the output streams and the broker
// session, with the steps every subcommand shares (connect, request, wait
// for a notification, report a failure). StopSmctl reaches the session that
// runs through a registry guarded by its own mutex.
//
// Threads: the command's thread makes every call; StopSmctl runs on the
// signal thread.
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
    bool verbose = false;
};

class Session {
public:
    using Clock = std::chrono::steady_clock;

    Session(const Options& options, std::ostream& out, std::ostream& err, bool terminal);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // kSmctlOk, or the exit status when the broker is not reached.
    int Open();

    // The response, printed as it came with --json; nullopt after the error
    // line when none came (the exit status is then Status()).
    std::optional<nlohmann::json> Request(const std::string& method, const nlohmann::json* params);

    // The next notification of one of `methods`; nullopt after the error
    // line when none came within the timeout (Status() says why).
    std::optional<SmctlNotification> Await(const std::set<std::string>& methods,
                                           const std::string& what);

    // A notification of the running work, as sent or for a person.
    void Show(const SmctlNotification& n);
    // The error line of a failure the service reported; kSmctlFailed.
    int Failed(const std::string& method, const nlohmann::json& params, const std::string& what);

    // A line as it is (JSON, or text already escaped).
    void Line(const std::string& text);
    // A line for a person, escaped; nothing with --json.
    void Human(const std::string& text);

    std::chrono::milliseconds Timeout() const;
    const Options& Opt() const { return opt_; }
    std::ostream& Out() { return out_; }
    std::ostream& Err() { return err_; }
    bool Terminal() const { return terminal_; }
    SmctlClient& Client() { return client_; }
    int Status() const { return status_; }

private:
    const Options& opt_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    SmctlClient client_;
    int status_;
};

// Interrupts the running session (see StopSmctl).
bool StopActiveSession();

}  // namespace smctl
