// Arbitrary bytes as the remote firmware description, through the whole
// "system.upgrade_check_remote" method: the mqtt_agent query (answered in
// process), the fetch of the description from a local file, the parse, the
// comparison with the installed full version, the verification of an image
// already present and the answer with its release notes.
//
// Input: the first byte picks the installed full version (bits 0-1) and the
// agent's answer (bits 2-4); the rest is the description. Each input gets a
// fresh manager and fresh endpoints, and every file it writes is removed, so
// no input changes what the next one sees.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "app/protocol.h"
#include "base/status_codes.h"
#include "jsonrpc/json_rpc.h"
#include "link/ex_link.h"
#include "upgrade/upgrade_managememt.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An image already in the upgrade directory; a description that names it
// with this size and MD5 finds it downloaded.
constexpr char kStoredFullVersion[] = "V2.0.0";
constexpr char kStoredImage[] = "firmware image V2.0.0\n";

enum class Agent {
    kLocalPath,  // "note" is the description's plain path (copied)
    kFileUrl,    // "note" is a file:// URL (fetched by libcurl)
    kError,      // an error response
    kFailed,     // "state" is not "success"
    kMissing,    // "note" names a file that does not exist
};

Agent PickAgent(std::uint8_t selector) {
    switch ((selector >> 2) & 7) {
        case 4:
            return Agent::kFileUrl;
        case 5:
            return Agent::kError;
        case 6:
            return Agent::kFailed;
        case 7:
            return Agent::kMissing;
        default:
            return Agent::kLocalPath;
    }
}

struct Fixture {
    std::string root;
    std::string description;  // what the agent's "note" names
    std::string image_url;    // what the agent's "url" names (never fetched here)
    std::string stored_image;
    UpgradePaths paths;
};

const Fixture& Files() {
    static const Fixture fixture = [] {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
        // Keeps libcurl's global state alive across inputs instead of
        // setting it up and tearing it down for every downloader.
        curl_global_init(CURL_GLOBAL_ALL);
        const char* tmp = std::getenv("TMPDIR");
        if (tmp == nullptr || *tmp == '\0') {
            std::fputs("firmware_check: TMPDIR must name a private scratch directory\n", stderr);
            std::abort();
        }
        std::string pattern = std::string(tmp) + "/check-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            std::abort();
        }
        Fixture f;
        f.root = pattern;
        fs::create_directories(f.root + "/src");
        f.description = f.root + "/src/desc.json";
        f.image_url = f.root + "/src/fw.bin";
        f.paths.tmp_dir = f.root + "/tmp_upgrade";
        f.paths.desc_file = f.paths.tmp_dir + "/remote_firmware_desc.json";
        f.paths.full_version_file = f.root + "/FULLVERSION";
        f.paths.upgrade_script = f.root + "/none.sh";
        f.paths.install_lock_file = f.root + "/upgrade.lock";
        fs::create_directories(f.paths.tmp_dir);
        f.stored_image = f.paths.tmp_dir + "/" + kStoredFullVersion + ".bin";
        std::ofstream(f.stored_image, std::ios::binary) << kStoredImage;
        return f;
    }();
    return fixture;
}

// The agent's side of the link: answers each request at once, on the
// sending thread, after the caller has registered its wait.
class AgentLink : public ExLink {
public:
    AgentLink(Agent agent, std::string note, std::string url)
        : agent_(agent), note_(std::move(note)), url_(std::move(url)) {}

    bool RegisterChannelCallback(ChannelCallback callback, ExLinkChannel& /*channel*/) override {
        callback_ = std::move(callback);
        return true;
    }

    int Write(const std::string& payload, ExLinkChannel* /*channel*/) override {
        ++requests_;
        const json request = json::parse(payload);
        json reply = {{"jsonrpc", "2.0"}, {"id", request.at("id")}};
        switch (agent_) {
            case Agent::kError:
                reply["error"] = {{"code", -1}, {"message", "no firmware"}};
                break;
            case Agent::kFailed:
                reply["result"] = {{"state", "failed"}, {"data", json::object()}};
                break;
            default:
                reply["result"] = {{"state", "success"},
                                   {"data", {{"note", note_}, {"url", url_}}}};
                break;
        }
        std::string text = reply.dump();
        char topic[] = "mqtt_agent/response/system";
        if (callback_) {
            callback_(topic, &text[0], static_cast<int>(text.size()));
        }
        return kRpcOk;
    }

    int Requests() const { return requests_; }

private:
    const Agent agent_;
    const std::string note_;
    const std::string url_;
    ChannelCallback callback_;
    int requests_ = 0;
};

// Where the server endpoint's responses go.
class CaptureLink : public ExLink {
public:
    bool RegisterChannelCallback(ChannelCallback, ExLinkChannel&) override { return true; }
    int Write(const std::string& payload, ExLinkChannel* /*channel*/) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(payload);
        cv.notify_all();
        return kRpcOk;
    }
    // The manager answers from its own thread: the responses written so far,
    // once there are `count` (or after a bound, so a lost answer aborts).
    std::vector<std::string> Await(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent.size() >= count; });
        return sent;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> sent;  // guarded by mutex
};

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::abort();
    }
}

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The installed full version as the check reads it: the first line.
std::string Install(std::uint8_t selector, const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    switch (selector & 3) {
        case 0:
            std::ofstream(path) << "V1.0.0\n";
            return "V1.0.0";
        case 1:
            std::ofstream(path) << kStoredFullVersion << "\n";
            return kStoredFullVersion;
        case 2:
            return "";  // missing
        default:
            std::ofstream(path) << "";
            return "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& f = Files();
    if (size > (1u << 20)) {
        return 0;
    }
    const std::uint8_t selector = size > 0 ? data[0] : 0;
    const std::uint8_t* body = size > 0 ? data + 1 : data;
    const std::size_t body_size = size > 0 ? size - 1 : 0;

    const Agent agent = PickAgent(selector);
    const std::string installed = Install(selector, f.paths.full_version_file);
    WriteFile(f.description, body, body_size);
    std::string note = f.description;
    if (agent == Agent::kFileUrl) {
        note = "file://" + f.description;
    } else if (agent == Agent::kMissing) {
        note = f.root + "/src/missing.json";
    }

    json answer;
    FirmwareRecord record;
    FirmwareState state = NoDescription;
    {
        auto agent_link = std::make_shared<AgentLink>(agent, note, f.image_url);
        auto capture = std::make_shared<CaptureLink>();
        auto agent_endpoint = std::make_shared<JsonRPC>(kAgentEndpointName, agent_link);
        Check(agent_endpoint->AssociationMQTTChannel(MQTTChannel(protocol::kAgentResponseTopic),
                                                     MQTTChannel(protocol::kAgentRequestTopic)));
        auto server = std::make_shared<JsonRPC>("server", capture);

        UpgradeTimings timings;
        timings.agent_retries = 0;
        UpgradeManagememt manager(kUpgradeManagerName, f.paths, timings);
        manager.AssociationJRPC(server, nullptr);
        manager.AssociationClientJRPC(kAgentClientName, agent_endpoint);

        auto request = std::make_shared<json>(
            json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.upgrade_check_remote"}});
        manager.ReqCallbackSystemUpgradeCheckRemote(request, server.get());

        // One query, answered at once; one response.
        const std::vector<std::string> sent = capture->Await(1);
        Check(agent_link->Requests() == 1);
        Check(sent.size() == 1);
        const json response = json::parse(sent.front());
        Check(response.at("id") == 1);
        answer = response.at("result");
        record = manager.GetFirmwareRecord();
        state = manager.GetFirmwareState();
    }

    Check(answer.is_object() && answer.contains("state") && answer.contains("has_new"));
    Check(answer["has_new"].is_boolean());
    const bool has_new = answer["has_new"].get<bool>();
    const std::string answered_state = answer["state"].get<std::string>();
    Check(answered_state == (state == NoDescription ? "failed" : "success"));
    if (agent == Agent::kError || agent == Agent::kFailed || agent == Agent::kMissing) {
        // No description was obtained: nothing can be new.
        Check(!has_new && state == NoDescription);
    }
    if (has_new) {
        // The full version names one file of the upgrade directory, and it
        // differs from the installed one.
        const std::string fullversion = answer.at("fullversion").get<std::string>();
        Check(fullversion == record.fullversion);
        Check(fullversion != installed);
        Check(fullversion.find('/') == std::string::npos &&
              fullversion.find('\0') == std::string::npos && fullversion != "..");
        Check(record.file_path == f.paths.tmp_dir + "/" + fullversion + ".bin");
        Check(answer.at("url") == f.image_url);
        Check(answer.at("size") == record.size);
        const bool downloaded = answer.at("has_downloaded").get<bool>();
        Check(downloaded == (state == Downloaded));
        Check(!downloaded || record.file_path == f.stored_image);
        Check(answer.at("is_downloading") == false);
    }

    // The check writes nothing in the upgrade directory but the description;
    // remove it and the source so the next manager starts from the same files.
    std::error_code ec;
    fs::remove(f.paths.desc_file, ec);
    fs::remove(f.description, ec);
    fs::remove(f.paths.full_version_file, ec);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(f.paths.tmp_dir)) {
        Check(entry.path() == f.stored_image);
        ++entries;
    }
    Check(entries == 1);
    Check(fs::file_size(f.stored_image) == sizeof(kStoredImage) - 1);
    return 0;
}
