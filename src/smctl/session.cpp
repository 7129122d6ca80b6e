#include "smctl/session.h"

#include <cmath>
#include <mutex>

#include "app/constants.h"
#include "smctl/render.h"
#include "smctl/smctl.h"

namespace smctl {

namespace {

std::mutex g_active_mutex;
SmctlClient* g_active = nullptr;  // guarded by g_active_mutex
bool g_stop_requested = false;    // guarded by g_active_mutex

}  // namespace

using json = nlohmann::json;

bool StopActiveSession() {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    g_stop_requested = true;
    if (!g_active) {
        return true;
    }
    g_active->Interrupt();
    return !g_active->Calling();
}

Session::Session(const Options& options, std::ostream& out, std::ostream& err, bool terminal)
    : opt_(options),
      out_(out),
      err_(err),
      terminal_(terminal),
      client_(options.host, options.port),
      status_(kSmctlOk) {}

Session::~Session() {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    g_active = nullptr;
}

int Session::Open() {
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
    err_ << "smctl: cannot reach the MQTT broker at " << opt_.host << ":" << opt_.port << " within "
         << Seconds(opt_.timeout_s) << " (check that mosquitto is running, and --host/--port)\n";
    return kSmctlUnreachable;
}

std::optional<json> Session::Request(const std::string& method, const json* params) {
    auto response = client_.Call(method, params, Timeout());
    if (!response && client_.Interrupted()) {
        status_ = kSmctlInterrupted;
        err_ << "smctl: interrupted\n";
        return std::nullopt;
    }
    if (!response) {
        status_ = kSmctlUnreachable;
        err_ << "smctl: no answer to " << EscapeControls(method) << " within "
             << Seconds(opt_.timeout_s)
             << " (check that system_mgmt is running; it answers nothing to an unknown "
                "method or to bad parameters)\n";
        return std::nullopt;
    }
    if (opt_.json) {
        Line(response->dump());
    }
    return response;
}

std::optional<SmctlNotification> Session::Await(const std::set<std::string>& methods,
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
                     << " (check the service log " << kLogFilePath << "; --timeout waits longer)\n";
            }
            return std::nullopt;
        }
        if (methods.count(next->Method())) {
            return next;
        }
    }
}

void Session::Show(const SmctlNotification& n) {
    Line(opt_.json ? n.text : EscapeControls(Describe(n)));
}

int Session::Failed(const std::string& method, const json& p, const std::string& what) {
    std::string detail = Text(p, "reason");
    if (p.contains("message")) {
        detail = detail.empty() ? Text(p, "message") : detail + ": " + Text(p, "message");
    }
    err_ << "smctl: " << what << " failed" << (detail.empty() ? "" : ": " + EscapeControls(detail))
         << " (" << Hint(method, p) << ")\n";
    return kSmctlFailed;
}

void Session::Line(const std::string& text) {
    out_ << text << '\n' << std::flush;
}

void Session::Human(const std::string& text) {
    if (!opt_.json) {
        Line(EscapeControls(text));
    }
}

std::chrono::milliseconds Session::Timeout() const {
    return std::chrono::milliseconds(std::llround(opt_.timeout_s * 1000));
}

}  // namespace smctl
