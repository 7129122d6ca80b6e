#include "upgrade_test_rig.h"

#include <filesystem>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include "app/constants.h"
#include "app/service_endpoints.h"
#include "support/wait_for.h"

using nlohmann::json;
using testsupport::WriteFile;

std::string Md5Hex(const std::string& data) {
    std::string hex;
    CryptoPP::Weak::MD5 md5;
    CryptoPP::StringSource(
        data, true,
        new CryptoPP::HashFilter(md5, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex))));
    return hex;
}

void UpgradeRig::SetUp() {
    src_ = dir_ / "src";
    std::filesystem::create_directories(src_);
    paths_.tmp_dir = dir_ / "tmp_upgrade";
    paths_.desc_file = paths_.tmp_dir + "/remote_firmware_desc.json";
    paths_.full_version_file = dir_ / "FULLVERSION";
    paths_.upgrade_script = dir_ / "systemUpgrade.sh";
    timings_.agent_timeout_ms = 300;
    timings_.check_retry = std::chrono::milliseconds(50);
    timings_.check_idle = std::chrono::hours(1);
    WriteFile(paths_.full_version_file, "V1.0.0\n");

    broker_.Start();
    link_ =
        std::make_shared<ExLinkMQTT>(kLinkName, broker_.address(), kClientId, "", "", "", "", "");
    ASSERT_TRUE(testsupport::WaitFor([&] { return link_->IsConnected(); }));
    ServiceEndpoints endpoints = BindServiceEndpoints(link_);
    srv_ = std::move(endpoints.server);
    cli_ = std::move(endpoints.notify);
    agent_ep_ = std::move(endpoints.agent);
    // The three subscriptions are acknowledged before any traffic.
    ASSERT_TRUE(log_.WaitFor("success to subscribe", 3));

    client_ = std::make_unique<testsupport::MqttPeer>(broker_.address(), "test_client");
    client_->Subscribe(kServerResponseTopic);
    client_->Subscribe(kNotifyTopic);
    agent_ = std::make_unique<FakeAgent>(broker_.address());
    agent_->AnswerUrls(src_ + "/desc.json", src_ + "/fw.bin");
}

void UpgradeRig::TearDown() {
    mgr_.reset();  // stops the task, waits for downloads and upgrades
    agent_.reset();
    client_.reset();
}

void UpgradeRig::MakeManager() {
    mgr_ = std::make_shared<UpgradeManagememt>(kUpgradeManagerName, paths_, timings_);
    mgr_->AssociationJRPC(srv_, cli_);
    mgr_->AssociationClientJRPC(kAgentClientName, agent_ep_);
}

void UpgradeRig::Describe(const json& description) {
    WriteFile(src_ + "/desc.json", description.dump());
}

json UpgradeRig::DescribeImage(const std::string& content, const std::string& fullversion) {
    WriteFile(src_ + "/fw.bin", content);
    json d = {{"version", "2.0"},
              {"fullversion", fullversion},
              {"size", content.size()},
              {"md5", Md5Hex(content)},
              {"release_notes", {{"en", "fixes"}}}};
    Describe(d);
    return d;
}

void UpgradeRig::Send(const std::string& method, const json& params, int id) {
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) {
        request["params"] = params;
    }
    client_->Publish(kServerRequestTopic, request.dump());
}

bool UpgradeRig::HasResponse(int id) const {
    for (const auto& p : client_->Payloads(kServerResponseTopic)) {
        auto j = json::parse(p, nullptr, false);
        if (j.is_object() && j.value("id", -1) == id) {
            return true;
        }
    }
    return false;
}

json UpgradeRig::Call(const std::string& method, const json& params, int id) {
    Send(method, params, id);
    json result;
    testsupport::WaitFor(
        [&] {
            for (const auto& p : client_->Payloads(kServerResponseTopic)) {
                auto j = json::parse(p, nullptr, false);
                if (j.is_object() && j.value("id", -1) == id) {
                    result = j.at("result");
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(20));
    return result;
}

std::vector<json> UpgradeRig::Notes(const std::string& method) const {
    std::vector<json> out;
    for (const auto& p : client_->Payloads(kNotifyTopic)) {
        auto j = json::parse(p, nullptr, false);
        if (!j.is_object() || j.value("method", "") != method) {
            continue;
        }
        // Every notification carries exactly one object in an array.
        EXPECT_TRUE(j["params"].is_array() && j["params"].size() == 1 && j["params"][0].is_object())
            << p;
        out.push_back(j["params"][0]);
    }
    return out;
}

bool UpgradeRig::WaitNotes(const std::string& method, size_t count) const {
    return testsupport::WaitFor([&] { return Notes(method).size() >= count; },
                                std::chrono::seconds(20));
}

json UpgradeRig::WaitOutcome(size_t skip) const {
    json outcome;
    testsupport::WaitFor(
        [&] {
            const auto notes = Notes("notify_system_upgrade");
            for (size_t i = skip; i < notes.size(); ++i) {
                if (notes[i].value("state", "") != "downloading") {
                    outcome = notes[i];
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(40));
    return outcome;
}
