// The device service: answers "system.get_device_info" with the identity
// strings of the DeviceInfo record.
//
// Owns: the endpoint bindings (the server endpoint receives the requests and
// sends the responses; the client endpoint is kept, unused), set by
// AssociationJRPC on the main thread during start-up, under the bindings' own
// lock. The handler runs on the server endpoint's two workers at once; it
// only reads the immutable record (and the result built from it once, under
// result_once_) and uses the thread-safe SendResponse.
#pragma once

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "jsonrpc/json_rpc.h"
#include "jsonrpc/method_kit.h"

class DeviceInfo;

class DeviceManagememt {
public:
    // Answers from DeviceInfo::GetInstance().
    DeviceManagememt();
    // Answers from `info`, which must outlive the manager (tests).
    explicit DeviceManagememt(const DeviceInfo& info);
    ~DeviceManagememt();

    DeviceManagememt(const DeviceManagememt&) = delete;
    DeviceManagememt& operator=(const DeviceManagememt&) = delete;

    void AssociationJRPC(std::shared_ptr<JsonRPC> server, std::shared_ptr<JsonRPC> client);

    // "system.get_device_info"; answers through the stored server endpoint,
    // not `endpoint`.
    void ReqCallbackSystemGetDeviceInfo(const JsonPtr& request, JsonRPC* endpoint);

private:
    const nlohmann::json& Result();

    rpckit::EndpointBindings endpoints_;  // the client endpoint in it: stored, nothing sent
    const DeviceInfo* info_ = nullptr;    // nullptr: the process-wide record
    // The record never changes, so neither does the result: built by the
    // first request (result_once_), read-only afterwards.
    std::once_flag result_once_;
    nlohmann::json result_;
};
