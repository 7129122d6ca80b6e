#include "device/device_managememt.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/valid_utf8.h"
#include "device/identity/device_info.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[DEVI]";
constexpr char kGetDeviceInfoMethod[] = "system.get_device_info";
}  // namespace

DeviceManagememt::~DeviceManagememt() = default;

void DeviceManagememt::AssociationJRPC(std::shared_ptr<JsonRPC> server,
                                       std::shared_ptr<JsonRPC> client) {
    if (server) {
        endpoints_.SetServer(server);
        server->RegisterNormalRequestCallback(
            kGetDeviceInfoMethod,
            [this](const JsonPtr& request, JsonRPC*) { ReqCallbackSystemGetDeviceInfo(request); });
        LOG_INFO("{} [{}] Device [server] is associated with an MQTT management interface.");
    }
    if (client) {
        endpoints_.SetClient(std::move(client));
        LOG_INFO("{} [{}] Device [client] is associated with an MQTT management interface.");
    }
}

const nlohmann::json& DeviceManagememt::Result() {
    std::call_once(result_once_, [this] {
        const DeviceInfo& info = info_ ? *info_ : DeviceInfo::GetInstance();
        result_ = {
            {"state", "success"},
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

void DeviceManagememt::ReqCallbackSystemGetDeviceInfo(const JsonPtr& request) {
    rpckit::Serve(kLogTag, kGetDeviceInfoMethod, request, nullptr,
                  [this](const nlohmann::json& message, JsonRPC*) {
                      const nlohmann::json& result = Result();
                      endpoints_.Respond(result, rpckit::RequestId(message));
                  });
}
