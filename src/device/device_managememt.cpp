/*
 * Registers one JSON-RPC method and answers it with a JSON object holding the device's identity
 * strings. AssociationJRPC binds the handler to the endpoints and has to run before requests can
 * be answered. Each request passes through the handler to Result, which builds the object on first
 * use and then returns the same one, paired with the id of that request.
 */
#include "device/device_managememt.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/protocol.h"
#include "base/valid_utf8.h"
#include "device/identity/device_info.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[DEVI]";

const rpckit::AssociationTexts kAssociationTexts = {
    "Device [server] is associated with an MQTT management interface.",
    "Device [client] is associated with an MQTT management interface.",
};
}  // namespace

DeviceManagememt::DeviceManagememt() : endpoints_(kLogTag, kAssociationTexts) {}

DeviceManagememt::DeviceManagememt(const DeviceInfo& info)
    : endpoints_(kLogTag, kAssociationTexts), info_(&info) {}

DeviceManagememt::~DeviceManagememt() = default;

void DeviceManagememt::AssociationJRPC(std::shared_ptr<JsonRPC> server,
                                       std::shared_ptr<JsonRPC> client) {
    endpoints_.Associate(
        this, std::move(server), std::move(client),
        {{protocol::kGetDeviceInfo, &DeviceManagememt::ReqCallbackSystemGetDeviceInfo}});
}

const nlohmann::json& DeviceManagememt::Result() {
    // Concurrent first requests wait here until the one building the object is done; if building
    // throws, the next call tries again.
    std::call_once(result_once_, [this] {
        const DeviceInfo& info = info_ ? *info_ : DeviceInfo::GetInstance();
        // The strings come from outside the program, and the JSON library by default throws when
        // it serialises invalid UTF-8, hence ValidUtf8 on each.
        result_ = {
            {"state", protocol::kStateSuccess},
            {"serial_number", ValidUtf8(info.SerialNumber())},
            {"product_code", ValidUtf8(info.ProductCode())},
            {"version", ValidUtf8(info.Version())},
            {"fullversion", ValidUtf8(info.FullVersion())},
            {"hwver", ValidUtf8(info.HardwareVersion())},
            {"mac_address", ValidUtf8(info.MacAddress())},
        };
    });
    return result_;
}

void DeviceManagememt::ReqCallbackSystemGetDeviceInfo(const JsonPtr& request, JsonRPC*) {
    rpckit::Serve(kLogTag, protocol::kGetDeviceInfo, request,
                  [this](const nlohmann::json& message) {
                      endpoints_.Respond(Result(), rpckit::RequestId(message));
                  });
}
