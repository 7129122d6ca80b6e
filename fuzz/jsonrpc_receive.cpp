// Arbitrary bytes into an endpoint's receive entry, as the link hands them
// over: exactly `length` bytes, not NUL-terminated. The endpoint has a request
// handler that answers (through no link, so the send fails cleanly), a
// notification handler, and the debug lines on, so every dispatch path and
// every serialisation for the log runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "jsonrpc/json_rpc.h"
#include "jsonrpc/method_kit.h"

namespace {

JsonRPC& Endpoint() {
    static JsonRPC* endpoint = [] {
        auto logger = std::make_shared<spdlog::logger>(
            "fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
        spdlog::set_level(spdlog::level::debug);

        auto* rpc = new JsonRPC("fuzz", nullptr);  // lives for the whole run
        // Served through the same kit as the service's handlers: id checks,
        // refusals and the exception fence all run on fuzzed requests.
        rpc->RegisterNormalRequestCallback("fuzz.echo", [](const JsonPtr& message, JsonRPC* self) {
            rpckit::Serve("fuzz", "fuzz.echo", message, [self](const nlohmann::json& request) {
                self->SendResponse(request.value("params", nlohmann::json()),
                                   rpckit::RequestId(request));
            });
        });
        rpc->RegisterNotificationRequestCallback("any", [](JsonPtr notification) {
            (void)notification->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        });
        return rpc;
    }();
    return *endpoint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    // A private copy of exactly `size` bytes: a read past the length is a
    // heap overflow ASan reports.
    std::unique_ptr<char[]> payload(new char[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(payload.get(), data, size);
    }
    char topic[] = "system/request";
    Endpoint().OnReceive(topic, size == 0 ? nullptr : payload.get(), static_cast<int>(size));
    return 0;
}
