/*
 * Sets up scratch files, broker endpoints and a manager for the upgrade tests, and wraps requests
 * and notifications in calls that wait. SetUp leaves the manager out; MakeManager creates it and
 * binds it to the endpoints of the current rig_. AnswerUrls makes the agent name two locations, by
 * default the files under src_ that Describe and DescribeImage write. client_ and agent_ point
 * into rig_ and must be fetched again whenever it is replaced.
 */
#include "upgrade_test_rig.h"

#include <filesystem>

// Must precede md5.h: without it Crypto++ does not declare the name CryptoPP::Weak::MD5.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include "app/constants.h"
#include "support/wait_for.h"

using nlohmann::json;
using testsupport::WriteFile;

std::string Md5Hex(const std::string& data) {
    std::string hex;
    CryptoPP::Weak::MD5 md5;
    // The argument true pumps all data through during construction, so hex is complete on return,
    // as 32 uppercase digits. The filters made with new belong to the chain; md5 is borrowed.
    CryptoPP::StringSource(
        data, true,
        new CryptoPP::HashFilter(md5, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex))));
    return hex;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; ++pos) {
        ++n;
    }
    return n;
}

void UpgradeRig::SetUp() {
    src_ = dir_ / "src";
    std::filesystem::create_directories(src_);
    paths_.tmp_dir = dir_ / "tmp_upgrade";
    paths_.desc_file = paths_.tmp_dir + "/remote_firmware_desc.json";
    paths_.full_version_file = dir_ / "FULLVERSION";
    paths_.upgrade_script = script_.path();
    paths_.install_lock_file = dir_ / "run/upgrade.lock";
    timings_.agent_timeout_ms = 300;
    timings_.check_retry = std::chrono::milliseconds(50);
    timings_.check_idle = std::chrono::hours(1);
    WriteFile(paths_.full_version_file, "V1.0.0\n");

    rig_ = std::make_unique<testsupport::ServiceRig>();
    client_ = rig_->client.get();
    agent_ = rig_->mqtt_agent.get();
    AnswerUrls(src_ + "/desc.json", src_ + "/fw.bin");
}

void UpgradeRig::RestartService() {
    // The manager goes before the endpoints it uses. Files stay, and the caller has to call
    // MakeManager afterwards.
    mgr_.reset();
    // The endpoints keep the handlers of the manager that bound them first:
    // a new manager needs new endpoints, as a restarted service has.
    rig_ = std::make_unique<testsupport::ServiceRig>();
    client_ = rig_->client.get();
    agent_ = rig_->mqtt_agent.get();
    AnswerUrls(src_ + "/desc.json", src_ + "/fw.bin");
}

void UpgradeRig::TearDown() {
    mgr_.reset();  // stops the task, waits for downloads and upgrades
    rig_.reset();
}

void UpgradeRig::MakeManager(Clock& clock) {
    mgr_ = std::make_shared<UpgradeManagememt>(kUpgradeManagerName, paths_, timings_, clock);
    mgr_->AssociationJRPC(rig_->server, rig_->notify);
    mgr_->AssociationClientJRPC(kAgentClientName, rig_->agent);
}

void UpgradeRig::AnswerUrls(const std::string& note, const std::string& url) {
    agent_->Script("mqtt_agent.get_fw_latest",
                   {testsupport::AgentReply::Result(
                       {{"state", "success"}, {"data", {{"note", note}, {"url", url}}}})});
}

void UpgradeRig::Describe(const json& description) {
    WriteFile(src_ + "/desc.json", description.dump());
}

json UpgradeRig::DescribeImage(const std::string& content, const std::string& fullversion) {
    WriteFile(src_ + "/fw.bin", content);
    // The version is fixed at 2.0, whatever fullversion says.
    json d = {{"version", "2.0"},
              {"fullversion", fullversion},
              {"size", content.size()},
              {"md5", Md5Hex(content)},
              {"release_notes", {{"en", "fixes"}}}};
    Describe(d);
    return d;
}

void UpgradeRig::Send(const std::string& method, const json& params, int id) {
    rig_->Send(method, params, id);
}

bool UpgradeRig::HasResponse(int id) const {
    for (const auto& response : rig_->Responses()) {
        // value() throws on anything but an object, hence the test before it.
        if (response.is_object() && response.value("id", -1) == id) {
            return true;
        }
    }
    return false;
}

json UpgradeRig::Call(const std::string& method, const json& params, int id) {
    Send(method, params, id);
    const json response = rig_->WaitResponse(id);
    // No response in time gives null; a response without a result makes at() throw.
    return response.is_null() ? json() : response.at("result");
}

std::vector<json> UpgradeRig::Notes(const std::string& method) const {
    return rig_->Notes(method);
}

bool UpgradeRig::WaitNotes(const std::string& method, size_t count) const {
    return rig_->WaitNotes(method, count);
}

json UpgradeRig::WaitOutcome(size_t skip) const {
    json outcome;
    testsupport::WaitFor(
        [&] {
            const auto notes = Notes("notify_system_upgrade");
            // With skip 0 and the states downloading, downloading, success, the note at index 2 is
            // returned. After 40 s without an outcome the result is null.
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
