// "system.get_device_info" end to end through a private broker: the manager
// bound to the service's endpoints, a plain MQTT client on the far side.
#include "device/device_managememt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/identity/device_info.h"
#include "support/log_capture.h"
#include "support/service_rig.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using testsupport::WriteFile;

namespace {

constexpr char kRequestTopic[] = "system/request";
constexpr char kResponseTopic[] = "system/response";
// Compared byte for byte, so the order of the members counts: they are sorted by name. The last
// two braces close the result and the response that Response() opens.
constexpr char kResult[] =
    R"("result":{"fullversion":"1.2.3-20240101","hwver":"HW-1","mac_address":"02:AB:CD:EF:01:23",)"
    R"("product_code":"PC-42","serial_number":"SN-0001","state":"success","version":"1.2.3"}})";

std::string Response(int id) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"," + kResult;
}

// Runs a manager against a real broker connection: SetUp builds the board and the rig, a test
// associates a manager with the endpoints, and requests and responses then pass through peer_.
class DeviceService : public ::testing::Test {
protected:
    void SetUp() override {
        info_ = std::make_unique<DeviceInfo>(Sources("1.2.3\n"));

        rig_ = std::make_unique<testsupport::ServiceRig>();
        server_ = rig_->server;
        client_ = rig_->notify;
        peer_ = rig_->client.get();
    }

    // Rewrites the same files in dir_ on each call, so a second call replaces the board that info_
    // was built from. The item callback answers PC-42 for whatever key is not SerialNumber.
    DeviceInfoSources Sources(const std::string& version) {
        DeviceInfoSources sources;
        sources.version_file = dir_ / "VERSION";
        sources.full_version_file = dir_ / "FULLVERSION";
        sources.hardware_version_script = hwver_.path();
        sources.net_class_dir = dir_ / "net/";
        WriteFile(sources.version_file, version);
        WriteFile(sources.full_version_file, "1.2.3-20240101\n");
        hwver_.Set("output", "HW-1\n");
        std::filesystem::create_directories(dir_ / "net/wlan0");
        WriteFile(dir_ / "net/wlan0/address", "02:ab:cd:ef:01:23\n");
        sources.get_item = [](const char* key, char* out) {
            std::strcpy(out, std::string(key) == "SerialNumber" ? "SN-0001" : "PC-42");
            return 0;
        };
        return sources;
    }

    void TearDown() override {
        // Managers go first, while the endpoints they were associated with still exist; then the
        // fixture's shares of those endpoints, and the rig last. peer_ dangles from then on.
        managers_.clear();
        server_.reset();
        client_.reset();
        rig_.reset();
    }

    // Managers are held by pointer, so a returned reference stays valid when the vector grows.
    // They live until TearDown, which lets a test use two on one bus.
    DeviceManagememt& Manager(const DeviceInfo* info = nullptr) {
        managers_.push_back(std::make_unique<DeviceManagememt>(info ? *info : *info_));
        return *managers_.back();
    }

    // Sorted because the tests do not rely on the order of arrival. The order is that of text, not
    // of ids: id 10 comes before id 7.
    std::vector<std::string> Responses() {
        auto payloads = peer_->Payloads(kResponseTopic);
        std::sort(payloads.begin(), payloads.end());
        return payloads;
    }

    testsupport::LogCapture log_{spdlog::level::debug};  // before any thread that logs
    testsupport::TempDir dir_;
    // Must follow dir_, whose path it needs for its initialisation.
    testsupport::StandIn hwver_{dir_.path(), testsupport::kHwverScript};
    std::unique_ptr<DeviceInfo> info_;
    // Kept in the fixture so that a test's own DeviceInfo outlives the manager built from it,
    // which TearDown destroys first.
    std::unique_ptr<DeviceInfo> other_info_;
    std::unique_ptr<testsupport::ServiceRig> rig_;
    std::shared_ptr<JsonRPC> server_;
    std::shared_ptr<JsonRPC> client_;
    testsupport::MqttPeer* peer_ = nullptr;  // the rig's client
    std::vector<std::unique_ptr<DeviceManagememt>> managers_;
};

TEST_F(DeviceService, AnswersEveryRequestInTheExactWireForm) {
    Manager().AssociationJRPC(server_, client_);
    EXPECT_EQ(log_.Count("[info] [DEVI] ["), 2);
    EXPECT_TRUE(
        log_.Contains("] Device [server] is associated with an MQTT management interface."));
    EXPECT_TRUE(
        log_.Contains("] Device [client] is associated with an MQTT management interface."));

    // Five shapes, the first of which leaves params out. With the two plain requests before them
    // that makes seven, ids 7 to 13.
    const std::vector<std::string> params = {"", R"(,"params":[])", R"(,"params":{"a":1})",
                                             R"(,"params":"x")", R"(,"params":null)"};
    // Ids 7 and 8 back to back, then the same request with params of any shape.
    for (int i = 0; i < 2 + static_cast<int>(params.size()); ++i) {
        const int id = 7 + i;
        // The first two rounds have no entry in the list: i = 2 takes params[0] for id 9, i = 6
        // takes params[4] for id 13.
        const std::string extra = i < 2 ? "" : params[static_cast<std::size_t>(i - 2)];
        peer_->Publish(kRequestTopic, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                          R"(,"method":"system.get_device_info")" + extra + "}");
    }
    ASSERT_TRUE(peer_->WaitCount(kResponseTopic, 7));
    std::vector<std::string> expected;
    for (int id = 7; id < 14; ++id) {
        expected.push_back(Response(id));
    }
    // Needed to match Responses(): as text, ids 10 to 13 sort ahead of 7, 8 and 9.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Responses(), expected);
    EXPECT_TRUE(log_.Contains(
        R"(] receive JSON-RPC message: {"id":7,"jsonrpc":"2.0","method":"system.get_device_info"})"));
}

TEST_F(DeviceService, RequestWithAStringIdGetsNoResponse) {
    Manager().AssociationJRPC(server_, client_);
    peer_->Publish(kRequestTopic,
                   R"({"jsonrpc":"2.0","id":"7","method":"system.get_device_info"})");
    // Waiting for this line first means the string id has been dealt with before id 8 is sent. The
    // response to id 8 then serves as the end mark, with no need to wait for silence.
    ASSERT_TRUE(log_.WaitFor("] system.get_device_info not answered: "));
    peer_->Publish(kRequestTopic, R"({"jsonrpc":"2.0","id":8,"method":"system.get_device_info"})");
    ASSERT_TRUE(peer_->WaitCount(kResponseTopic, 1));
    EXPECT_EQ(Responses(), std::vector<std::string>{Response(8)});
}

TEST_F(DeviceService, EmptyServerEndpointRegistersNothing) {
    // A null endpoint is skipped without affecting the other one, which is still associated and
    // logged.
    Manager().AssociationJRPC(nullptr, client_);
    EXPECT_FALSE(log_.Contains("Device [server]"));
    EXPECT_TRUE(
        log_.Contains("] Device [client] is associated with an MQTT management interface."));

    // The method is still free for the next manager, which answers it.
    Manager().AssociationJRPC(server_, nullptr);
    // A clash with a registration made by the first manager would show up as this line.
    EXPECT_FALSE(log_.Contains("has been registered"));
    peer_->Publish(kRequestTopic, R"({"jsonrpc":"2.0","id":1,"method":"system.get_device_info"})");
    ASSERT_TRUE(peer_->WaitCount(kResponseTopic, 1));
    EXPECT_EQ(Responses(), std::vector<std::string>{Response(1)});
}

TEST_F(DeviceService, BytesThatAreNotUtf8StillGetAnAnswer) {
    // The byte 0xff cannot occur in valid UTF-8, so strict JSON serialisation would refuse this
    // version text.
    other_info_ = std::make_unique<DeviceInfo>(Sources("1.2\xff\n"));
    Manager(other_info_.get()).AssociationJRPC(server_, client_);
    peer_->Publish(kRequestTopic, R"({"jsonrpc":"2.0","id":3,"method":"system.get_device_info"})");
    ASSERT_TRUE(peer_->WaitCount(kResponseTopic, 1));
    // The bytes ef bf bd are U+FFFD, the replacement character, standing where the 0xff was. The
    // rest of the version survives.
    EXPECT_NE(Responses()[0].find("\"version\":\"1.2\xef\xbf\xbd\""), std::string::npos)
        << Responses()[0];
}

}  // namespace
