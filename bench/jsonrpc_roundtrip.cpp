// Request-to-response round trips through a real mosquitto, at several
// windows of requests in flight, for two responders side by side in the same
// run:
//   - "minimal": a responder written directly on the paho C API that only
//     finds the id and echoes it in a fixed response (the practical limit);
//   - "jsonrpc": a JsonRPC endpoint on an ExLinkMQTT link with a registered
//     trivial method, logging to a rotating file as the service does
//     (or, with --external, a service already running on the broker).
// Each responder runs in a process of its own, as the service does on a
// board: paho serves all clients of a process with one receive and one send
// thread, so a responder living in the driver's process would share the
// driver's threads and locks. One client in the parent drives both. For each
// window the two run alternately --rounds times; the median round of each is
// printed with the ratios.
//
// Usage: jsonrpc_roundtrip --port N [--host H] [--requests N] [--rounds N]
//          [--windows 1,8,64] [--log FILE]
//          [--external REQUEST_TOPIC,RESPONSE_TOPIC,METHOD] [--external-pid PID]
//          [--only minimal|jsonrpc]
// CPU per request is the CPU time of the responder's whole process (every
// thread, paho's included) over a round, divided by its requests; for
// --external it needs --external-pid. Runs per request counts how often the
// process's threads were put on a CPU over the round (wake-ups, mostly):
// unlike CPU time it hardly moves with the load of a shared machine.
#include <MQTTAsync.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "jsonrpc/json_rpc.h"
#include "link/ex_link_mqtt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the integer after the first "id": of a compact JSON-RPC message.
bool FindId(const char* data, int length, long long* id) {
    static constexpr char kKey[] = "\"id\":";
    const std::string_view text(data, static_cast<size_t>(length));
    const size_t at = text.find(kKey);
    if (at == std::string_view::npos) {
        return false;
    }
    char* end = nullptr;
    std::string digits(text.substr(at + sizeof(kKey) - 1, 24));
    *id = std::strtoll(digits.c_str(), &end, 10);
    return end != digits.c_str();
}

// A paho asynchronous MQTT 5 client with blocking connect and subscribe.
class PahoClient {
public:
    using OnMessage = std::function<void(const char* topic, const char* payload, int length)>;

    PahoClient(const std::string& uri, const std::string& client_id, OnMessage on_message)
        : on_message_(std::move(on_message)) {
        MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
        if (MQTTAsync_createWithOptions(&client_, uri.c_str(), client_id.c_str(),
                                        MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                        &create) != MQTTASYNC_SUCCESS) {
            throw std::runtime_error("create " + client_id);
        }
        MQTTAsync_setCallbacks(client_, this, nullptr, &PahoClient::Arrived, nullptr);
        MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer5;
        conn.cleanstart = 1;
        conn.keepAliveInterval = 20;
        Await([&](MQTTAsync_onSuccess5* ok, MQTTAsync_onFailure5* fail, void* ctx) {
            conn.onSuccess5 = ok;
            conn.onFailure5 = fail;
            conn.context = ctx;
            return MQTTAsync_connect(client_, &conn);
        });
    }

    ~PahoClient() {
        MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer5;
        opts.timeout = 100;
        MQTTAsync_disconnect(client_, &opts);
        MQTTAsync_destroy(&client_);
    }

    void Subscribe(const std::string& topic) {
        Await([&](MQTTAsync_onSuccess5* ok, MQTTAsync_onFailure5* fail, void* ctx) {
            MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
            opts.onSuccess5 = ok;
            opts.onFailure5 = fail;
            opts.context = ctx;
            return MQTTAsync_subscribe(client_, topic.c_str(), 0, &opts);
        });
    }

    void Send(const std::string& topic, const std::string& payload) {
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        MQTTAsync_send(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                       0, &opts);
    }

private:
    template <typename Start>
    void Await(Start start) {
        std::promise<bool> done;
        auto ok = [](void* ctx, MQTTAsync_successData5*) {
            static_cast<std::promise<bool>*>(ctx)->set_value(true);
        };
        auto fail = [](void* ctx, MQTTAsync_failureData5*) {
            static_cast<std::promise<bool>*>(ctx)->set_value(false);
        };
        if (start(+ok, +fail, &done) != MQTTASYNC_SUCCESS || !done.get_future().get()) {
            throw std::runtime_error("paho request failed");
        }
    }

    static int Arrived(void* context, char* topic, int, MQTTAsync_message* message) {
        auto* self = static_cast<PahoClient*>(context);
        self->on_message_(topic, static_cast<const char*>(message->payload), message->payloadlen);
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }

    MQTTAsync client_ = nullptr;
    OnMessage on_message_;
};

// The reference: echoes the id in a fixed response, on paho's thread.
class MinimalResponder {
public:
    MinimalResponder(const std::string& uri, const std::string& request_topic,
                     std::string response_topic)
        : response_topic_(std::move(response_topic)),
          client_(uri, "bench-minimal", [this](const char*, const char* payload, int length) {
              long long id = 0;
              if (FindId(payload, length, &id)) {
                  char text[96];
                  const int n = std::snprintf(
                      text, sizeof(text), "{\"id\":%lld,\"jsonrpc\":\"2.0\",\"result\":{}}", id);
                  client_.Send(response_topic_, std::string(text, static_cast<size_t>(n)));
              }
          }) {
        client_.Subscribe(request_topic);
    }

private:
    std::string response_topic_;
    PahoClient client_;
};

// Runs a responder in a child process until the parent closes the pipe (or
// dies). `serve` builds the responder; what it returns is kept alive until then.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<std::shared_ptr<void>()>& serve) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            close(fds[1]);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int rc = 0;
            try {
                std::shared_ptr<void> responder = serve();
                char c;
                for (;;) {
                    const ssize_t n = read(fds[0], &c, 1);
                    if (n == 0 || (n < 0 && errno != EINTR)) {
                        break;
                    }
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "jsonrpc_roundtrip: responder: %s\n", e.what());
                rc = 1;
            }
            std::fflush(nullptr);
            _exit(rc);
        }
        close(fds[0]);
        stop_fd_ = fds[1];
    }

    ~ChildProcess() {
        close(stop_fd_);
        waitpid(pid_, nullptr, 0);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stop_fd_ = -1;
};

struct Target {
    std::string name;
    std::string request_topic;
    std::string response_topic;
    std::string method;
};

struct Result {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    double cpu_us = 0;  // CPU of the responder's process per request; 0: unknown
    double runs = 0;    // times its threads were put on a CPU, per request
};

struct SchedTotals {
    long long cpu_ns = -1;  // -1: unknown
    long long runs = 0;
};

// Every thread's schedstat of a process so far: time on a CPU, and how many
// times a thread was put on one.
SchedTotals ProcessSched(pid_t pid) {
    SchedTotals totals;
    if (pid <= 0) {
        return totals;
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) {
        return totals;
    }
    totals.cpu_ns = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::FILE* f = std::fopen((dir + "/" + entry->d_name + "/schedstat").c_str(), "r");
        long long ns = 0;
        long long waited_ns = 0;
        long long runs = 0;
        if (f != nullptr) {
            if (std::fscanf(f, "%lld %lld %lld", &ns, &waited_ns, &runs) == 3) {
                totals.cpu_ns += ns;
                totals.runs += runs;
            }
            std::fclose(f);
        }
    }
    closedir(tasks);
    return totals;
}

// Sends `count` requests keeping `window` in flight; one client, both targets.
class Driver {
public:
    explicit Driver(const std::string& uri)
        : client_(uri, "bench-client", [this](const char*, const char* payload, int length) {
              OnResponse(payload, length);
          }) {}

    void Subscribe(const std::string& topic) { client_.Subscribe(topic); }

    Result Run(const Target& target, int window, int count) {
        Result r;
        if (!Run(target, window, count, std::chrono::seconds(120), &r)) {
            throw std::runtime_error(target.name + ": responses missing");
        }
        return r;
    }

    // Waits until the target answers at all (its subscription is in place).
    void AwaitAnswer(const Target& target) {
        Result r;
        for (int i = 0; i < 100; ++i) {
            if (Run(target, 1, 1, std::chrono::milliseconds(200), &r)) {
                return;
            }
        }
        throw std::runtime_error(target.name + ": never answered");
    }

private:
    bool Run(const Target& target, int window, int count, std::chrono::milliseconds timeout,
             Result* out) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            target_ = &target;
            base_ = next_base_;
            next_base_ += count + 1000;
            count_ = count;
            sent_ = 0;
            received_ = 0;
            sent_at_.assign(static_cast<size_t>(count), Clock::time_point());
            latencies_us_.clear();
            latencies_us_.reserve(static_cast<size_t>(count));
        }
        const auto start = Clock::now();
        for (int i = 0; i < window && i < count; ++i) {
            SendNext();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, timeout, [&] { return received_ == count_; })) {
            sent_ = count_;  // stop sending; late answers count as stragglers
            return false;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<double> sorted = latencies_us_;
        std::sort(sorted.begin(), sorted.end());
        out->per_second = count / seconds;
        out->p50_us = sorted[sorted.size() / 2];
        out->p99_us = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        return true;
    }

    void SendNext() {
        std::string topic;
        std::string payload;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (sent_ >= count_) {
                return;
            }
            const long long id = base_ + sent_;
            sent_at_[static_cast<size_t>(sent_)] = Clock::now();
            ++sent_;
            topic = target_->request_topic;
            payload = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" +
                      target_->method + "\"}";
        }
        client_.Send(topic, payload);
    }

    void OnResponse(const char* payload, int length) {
        const auto now = Clock::now();
        long long id = 0;
        if (!FindId(payload, length, &id)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const long long index = id - base_;
            if (index < 0 || index >= sent_) {
                return;  // a straggler of an earlier run
            }
            latencies_us_.push_back(std::chrono::duration<double, std::micro>(
                                        now - sent_at_[static_cast<size_t>(index)])
                                        .count());
            if (++received_ == count_) {
                done_.notify_all();
                return;
            }
        }
        SendNext();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    const Target* target_ = nullptr;          // guarded by mutex_
    long long base_ = 0;                      // guarded by mutex_
    long long next_base_ = 1;                 // guarded by mutex_
    int count_ = 0;                           // guarded by mutex_
    int sent_ = 0;                            // guarded by mutex_
    int received_ = 0;                        // guarded by mutex_
    std::vector<Clock::time_point> sent_at_;  // guarded by mutex_
    std::vector<double> latencies_us_;        // guarded by mutex_
    PahoClient client_;                       // last: its callbacks use the above
};

Result Median(std::vector<Result> rounds) {
    auto pick = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : rounds) {
            v.push_back(r.*field);
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {pick(&Result::per_second), pick(&Result::p50_us), pick(&Result::p99_us),
            pick(&Result::cpu_us), pick(&Result::runs)};
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep)) {
        out.push_back(item);
    }
    return out;
}

int Main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    int requests = 10000;
    int rounds = 3;
    std::vector<int> windows = {1, 8, 64};
    std::string log_file = "bench-jsonrpc.log";
    std::string external;
    std::string only;  // profiling: run one responder's rounds only
    pid_t external_pid = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--host") {
            host = value;
        } else if (key == "--port") {
            port = std::atoi(value.c_str());
        } else if (key == "--requests") {
            requests = std::atoi(value.c_str());
        } else if (key == "--rounds") {
            rounds = std::max(1, std::atoi(value.c_str()));
        } else if (key == "--windows") {
            windows.clear();
            for (const auto& w : Split(value, ',')) {
                windows.push_back(std::atoi(w.c_str()));
            }
        } else if (key == "--log") {
            log_file = value;
        } else if (key == "--external") {
            external = value;
        } else if (key == "--external-pid") {
            external_pid = static_cast<pid_t>(std::atoi(value.c_str()));
        } else if (key == "--only") {
            only = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (port <= 0 || requests <= 0) {
        std::fprintf(stderr,
                     "usage: %s --port N [--host H] [--requests N] [--rounds N] "
                     "[--windows 1,8,64] [--log FILE] [--external REQ,RESP,METHOD] "
                     "[--only minimal|jsonrpc]\n",
                     argv[0]);
        return 2;
    }
    const std::string uri = "tcp://" + host + ":" + std::to_string(port);

    const Target minimal{"minimal", "bench/minimal/request", "bench/minimal/response",
                         "bench.echo"};
    Target service{"jsonrpc", "bench/jsonrpc/request", "bench/jsonrpc/response", "bench.echo"};

    // Nothing in this process may start a thread before the forks.
    std::unique_ptr<ChildProcess> endpoint_process;
    if (external.empty()) {
        endpoint_process = std::make_unique<ChildProcess>([&]() -> std::shared_ptr<void> {
            // Logs like the service: a rotating file at info level.
            auto logger = std::make_shared<spdlog::logger>(
                "system_mgmt", std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                                   log_file, 5u << 20, 6, false));
            spdlog::set_default_logger(logger);
            spdlog::set_level(spdlog::level::info);
            spdlog::flush_every(std::chrono::seconds(10));

            struct Endpoint {
                std::shared_ptr<ExLinkMQTT> link;
                std::unique_ptr<JsonRPC> rpc;  // destroyed first
            };
            auto e = std::make_shared<Endpoint>();
            e->link =
                std::make_shared<ExLinkMQTT>("local", "mqtt://" + host + ":" + std::to_string(port),
                                             "bench-endpoint", "", "", "", "", "");
            for (int i = 0; i < 500 && !e->link->IsConnected(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            e->rpc = std::make_unique<JsonRPC>("bench_srv", e->link);
            e->rpc->RegisterNormalRequestCallback("bench.echo", [](JsonPtr request, JsonRPC* self) {
                self->SendResponse(nlohmann::json::object(), request->at("id").get<std::int64_t>());
            });
            if (!e->rpc->AssociationMQTTChannel(MQTTChannel(service.request_topic),
                                                MQTTChannel(service.response_topic))) {
                throw std::runtime_error("cannot bind the endpoint");
            }
            return e;
        });
    } else {
        const auto parts = Split(external, ',');
        if (parts.size() != 3) {
            std::fprintf(stderr, "--external wants REQUEST_TOPIC,RESPONSE_TOPIC,METHOD\n");
            return 2;
        }
        service = {"service", parts[0], parts[1], parts[2]};
    }

    ChildProcess responder_process([&]() -> std::shared_ptr<void> {
        return std::make_shared<MinimalResponder>(uri, minimal.request_topic,
                                                  minimal.response_topic);
    });
    Driver driver(uri);
    driver.Subscribe(minimal.response_topic);
    driver.Subscribe(service.response_topic);

    // Both responders subscribe in their own time; then warm both paths
    // (connections, allocator, caches).
    driver.AwaitAnswer(minimal);
    driver.AwaitAnswer(service);
    driver.Run(minimal, 8, 2000);
    driver.Run(service, 8, 2000);

    std::printf("round trips through mosquitto at %s, %d requests per round, median of %d rounds\n",
                uri.c_str(), requests, rounds);
    std::printf("%-7s %-9s %12s %10s %10s %12s %9s\n", "window", "responder", "req/s", "p50 us",
                "p99 us", "CPU us/req", "runs/req");
    for (int window : windows) {
        std::vector<Result> ref_rounds;
        std::vector<Result> svc_rounds;
        for (int r = 0; r < rounds; ++r) {
            // Alternate which goes first so drift favours neither.
            const bool ref_first = r % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool ref = (turn == 0) == ref_first;
                const Target& target = ref ? minimal : service;
                if (!only.empty() && only != target.name) {
                    continue;
                }
                const pid_t pid = ref                ? responder_process.pid()
                                  : endpoint_process ? endpoint_process->pid()
                                                     : external_pid;
                const SchedTotals before = ProcessSched(pid);
                Result result = driver.Run(target, window, requests);
                const SchedTotals after = ProcessSched(pid);
                if (before.cpu_ns >= 0 && after.cpu_ns >= before.cpu_ns) {
                    result.cpu_us =
                        static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e3 / requests;
                    result.runs = static_cast<double>(after.runs - before.runs) / requests;
                }
                (ref ? ref_rounds : svc_rounds).push_back(result);
            }
        }
        if (ref_rounds.empty() || svc_rounds.empty()) {
            const Result one = Median(ref_rounds.empty() ? svc_rounds : ref_rounds);
            std::printf("%-7d %-9s %12.0f %10.1f %10.1f %12.1f %9.2f\n", window, only.c_str(),
                        one.per_second, one.p50_us, one.p99_us, one.cpu_us, one.runs);
            continue;
        }
        const Result ref = Median(ref_rounds);
        const Result svc = Median(svc_rounds);
        std::printf("%-7d %-9s %12.0f %10.1f %10.1f %12.1f %9.2f\n", window, minimal.name.c_str(),
                    ref.per_second, ref.p50_us, ref.p99_us, ref.cpu_us, ref.runs);
        std::printf("%-7d %-9s %12.0f %10.1f %10.1f %12.1f %9.2f\n", window, service.name.c_str(),
                    svc.per_second, svc.p50_us, svc.p99_us, svc.cpu_us, svc.runs);
        std::printf(
            "%-7d %-9s %11.2fx %9.2fx %9.2fx %11.2fx %8.2fx   (goal: >= 0.90x req/s, <= 1.15x "
            "p50, <= 1.25x CPU)\n",
            window, "ratio", svc.per_second / ref.per_second, svc.p50_us / ref.p50_us,
            svc.p99_us / ref.p99_us, ref.cpu_us > 0 ? svc.cpu_us / ref.cpu_us : 0.0,
            ref.runs > 0 ? svc.runs / ref.runs : 0.0);
        // The two rounds of a pair ran back to back, so their ratio is less
        // exposed to the machine's drift than the ratio of the medians.
        std::vector<Result> pair_ratios;
        for (size_t i = 0; i < ref_rounds.size(); ++i) {
            pair_ratios.push_back(
                {svc_rounds[i].per_second / ref_rounds[i].per_second,
                 svc_rounds[i].p50_us / ref_rounds[i].p50_us,
                 svc_rounds[i].p99_us / ref_rounds[i].p99_us,
                 ref_rounds[i].cpu_us > 0 ? svc_rounds[i].cpu_us / ref_rounds[i].cpu_us : 0.0,
                 ref_rounds[i].runs > 0 ? svc_rounds[i].runs / ref_rounds[i].runs : 0.0});
        }
        const Result paired = Median(pair_ratios);
        std::printf(
            "%-7d %-9s %11.2fx %9.2fx %9.2fx %11.2fx %8.2fx   (median of the ratios of each pair "
            "of rounds)\n",
            window, "paired", paired.per_second, paired.p50_us, paired.p99_us, paired.cpu_us,
            paired.runs);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jsonrpc_roundtrip: %s\n", e.what());
        return 1;
    }
}
