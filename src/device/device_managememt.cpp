#include "device/device_managememt.h"

#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "device/device_info.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[DEVI]";
constexpr char kGetDeviceInfoMethod[] = "system.get_device_info";

// The identity strings come from files, a script and the device-data block,
// none of which promises UTF-8; a stray byte must not make the response
// unserialisable (no answer at all), so it becomes U+FFFD.
std::string ValidUtf8(const std::string& text) {
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}
}  // namespace

DeviceManagememt::~DeviceManagememt() {
    client_.reset();
    server_.reset();
}

void DeviceManagememt::AssociationJRPC(std::shared_ptr<JsonRPC> server,
                                       std::shared_ptr<JsonRPC> client) {
    if (server) {
        server_ = std::move(server);
        server_->RegisterNormalRequestCallback(
            kGetDeviceInfoMethod,
            [this](const JsonPtr& request, JsonRPC*) { ReqCallbackSystemGetDeviceInfo(request); });
        LOG_INFO("{} [{}] Device [server] is associated with an MQTT management interface.");
    }
    if (client) {
        client_ = std::move(client);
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
    // Nothing may escape into the worker pool: a request that cannot be
    // answered (an id that is not a number) is dropped with a line.
    try {
        if (spdlog::should_log(spdlog::level::debug)) {  // spare the dump when it is not logged
            LOG_DEBUG("{} [{}] receive JSON-RPC message: {}", request->dump());
        }
        const nlohmann::json& result = Result();
        const auto id = request->at("id").get<std::int64_t>();
        server_->SendResponse(result, id);
    } catch (const std::exception& e) {
        LOG_ERROR("{} [{}] {} not answered: {}", kGetDeviceInfoMethod, e.what());
    }
}
