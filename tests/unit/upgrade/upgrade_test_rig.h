// A whole upgrade service on the shared service rig (private broker, the
// three endpoints over a real link, a client peer, a fake mqtt_agent that
// answers "mqtt_agent.get_fw_latest" with two URLs). Board files live in a scratch dir:
// src/ holds what the agent's URLs name (a description and an image, copied
// as local paths), tmp_upgrade/ is the service's directory, systemUpgrade.sh
// the upgrade script's stand-in (it returns with status 1 unless set otherwise).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent.h"
#include "support/log_capture.h"
#include "support/mqtt_peer.h"
#include "support/service_rig.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "upgrade/upgrade_managememt.h"

std::string Md5Hex(const std::string& data);  // upper case

// How many times needle appears in text, overlapping matches included.
size_t Occurrences(const std::string& text, const std::string& needle);

// What the upgrade tests call and listen to.
inline constexpr char kCheck[] = "system.upgrade_check_remote";
inline constexpr char kDownload[] = "system.upgrade_download_firmware";
inline constexpr char kUpgrade[] = "system.upgrade";
inline constexpr char kNotifyUpgrade[] = "notify_system_upgrade";
inline constexpr char kNotifyCheck[] = "notify_system_check_remote";
// The two answers of "system.upgrade" that start nothing or something.
inline const nlohmann::json kStarted = {{"state", "success"}};
inline const nlohmann::json kBusy = {{"message", "an upgrade is already running"},
                                     {"state", "failed"}};

class UpgradeRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the manager and binds it as start-up does (no task started).
    void MakeManager(Clock& clock = SystemClock());
    // Ends the manager and its endpoints; MakeManager then starts afresh.
    void RestartService();
    // The agent answers the firmware query with these description and image URLs.
    void AnswerUrls(const std::string& note, const std::string& url);
    // Writes the description the agent's "note" points to.
    void Describe(const nlohmann::json& description);
    // A description of an image `content`, version "2.0", full version `fullversion`.
    nlohmann::json DescribeImage(const std::string& content, const std::string& fullversion);

    // Publishes a request; Call also waits for its response's "result".
    void Send(const std::string& method, const nlohmann::json& params, int id);
    nlohmann::json Call(const std::string& method, const nlohmann::json& params, int id);
    bool HasResponse(int id) const;
    // The one object of each notification named `method`, in order.
    std::vector<nlohmann::json> Notes(const std::string& method) const;
    bool WaitNotes(const std::string& method, size_t count) const;
    // The first notify_system_upgrade after the first `skip` ones that is not
    // a progress report (null if none came).
    nlohmann::json WaitOutcome(size_t skip) const;

    testsupport::LogCapture log_;
    testsupport::TempDir dir_;
    testsupport::StandIn script_{dir_.path(), testsupport::kUpgradeScript};
    UpgradePaths paths_;
    UpgradeTimings timings_;
    std::string src_;
    std::unique_ptr<testsupport::ServiceRig> rig_;
    testsupport::MqttPeer* client_ = nullptr;  // the rig's client
    testsupport::FakeAgent* agent_ = nullptr;  // the rig's mqtt_agent
    std::shared_ptr<UpgradeManagememt> mgr_;
};
