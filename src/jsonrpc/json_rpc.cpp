/*
 * Turns text from the link into parsed JSON-RPC messages, and outgoing documents into text for it.
 * An incoming message passes the gate, the size limit, the intake budget and the parser; Dispatch
 * then sorts it by its members, sending requests and notifications to the worker pool and
 * responses to the wait table on the delivering thread. SyncRequest joins both directions: it
 * takes a wait node, sends, and blocks until DispatchResponse delivers the answer under the same
 * id. Sends go through Publish, which needs the channels bound by AssociationMQTTChannel first.
 */
#include "jsonrpc/json_rpc.h"

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "jsonrpc/intake_budget.h"
#include "jsonrpc/json_bounds.h"
#include "jsonrpc/log_tag.h"
#include "link/ex_link.h"
#include "log/fence.h"
#include "log/log.h"
#include "log/log_excerpt.h"

namespace {
using nlohmann::json;

constexpr unsigned long kWorkers = 2;
constexpr int kFreeNodeTries = 20;
// Compact serialisation for log lines; never throws on bad UTF-8 (parsed
// documents are valid UTF-8 anyway).
std::string ForLog(const json& doc) {
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool IdValue(const json& value, std::int64_t* id) {
    // Unsigned is tested first because is_number_integer is true for unsigned values too, and
    // reading 9223372036854775808 as signed would turn it negative instead of refusing it.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        *id = static_cast<std::int64_t>(u);
        return true;
    }
    if (value.is_number_integer()) {
        *id = value.get<std::int64_t>();
        return true;
    }
    if (!value.is_number_float()) {
        return false;
    }
    const double d = value.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The range is half open: -2^63 fits in 64 signed bits and 2^63 does not. The negated form
    // also refuses NaN, for which both comparisons are false. Past this check the cast is defined,
    // so 7.9 gives 7 and -0.5 gives 0.
    if (!(d >= -kLimit && d < kLimit)) {
        return false;
    }
    *id = static_cast<std::int64_t>(d);  // truncates toward zero
    return true;
}

JsonRPC::JsonRPC(const std::string& name, std::shared_ptr<ExLink> link, Clock& clock)
    : name_(name),
      link_(std::move(link)),
      clock_(clock),
      gate_(std::make_shared<ReceiveGate>()),
      wait_table_(clock),
      pool_(kWorkers) {
    gate_->endpoint = this;
    LOG_INFO("{} [{}] create a new JSON-RPC handler: {}", fmt::ptr(this));
}

JsonRPC::~JsonRPC() {
    // Waits for a dispatch in progress; later messages stop at the gate.
    std::lock_guard<std::mutex> lock(gate_->mutex);
    // The lock is released when this body ends, before the members are destroyed, so while the
    // pool drains a late message finds the gate closed and is dropped instead of blocking the
    // link.
    gate_->endpoint = nullptr;
}

bool JsonRPC::AssociationMQTTChannel(const MQTTChannel& receive, const MQTTChannel& send) {
    std::lock_guard<std::mutex> lock(association_mutex_);
    // An endpoint is bound once. A second call gets false and leaves the settings alone, which is
    // what lets senders read them without a lock.
    if (associated_.load(std::memory_order_acquire) || !link_) {
        return false;
    }
    MQTTChannel channel(receive.topic, receive.qos, receive.retained);
    std::shared_ptr<ReceiveGate> gate = gate_;
    ChannelCallback callback = [gate](char* topic, char* payload, int length) {
        // Held for the whole of OnReceive, so messages arriving through the gate are handled one
        // at a time and the destructor cannot finish in the middle of one.
        std::lock_guard<std::mutex> gate_lock(gate->mutex);
        if (gate->endpoint != nullptr) {
            gate->endpoint->OnReceive(topic, payload, length);
        }
    };
    if (!link_->RegisterChannelCallback(std::move(callback), channel)) {
        return false;
    }
    receive_topic_ = receive.topic;
    receive_qos_ = receive.qos;
    receive_retained_ = receive.retained;
    send_topic_ = send.topic;
    send_qos_ = send.qos;
    send_retained_ = send.retained;
    // Stored last: a sender that sees true through its acquire load also sees the topics and flags
    // written above.
    associated_.store(true, std::memory_order_release);
    return true;
}

int JsonRPC::RegisterNormalRequestCallback(const std::string& method, RequestHandler handler) {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    // The first registration of a method wins; a duplicate changes nothing.
    if (request_handlers_.count(method) != 0) {
        LOG_ERROR("{} [{}] callback of method {} has been registered", method);
        return kRpcMethodExists;
    }
    LOG_DEBUG("{} [{}] regiter normal request callback for '{}'", method);
    request_handlers_.emplace(method, std::move(handler));
    return kRpcOk;
}

int JsonRPC::RegisterNotificationRequestCallback(const std::string& method,
                                                 NotificationHandler handler) {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    LOG_DEBUG("{} [{}] regiter notification request callback for '{}'", method);
    // The method name is not kept, so a handler is called for notifications of any method and has
    // to look at the document itself. The newest handler is queued first.
    notification_handlers_.push_front(std::move(handler));
    return kRpcOk;
}

void JsonRPC::OnReceive(char* /*topic*/, char* payload, int length) {
    Fenced({kLogTag, "json exception"}, [&] {
        const std::size_t size =
            (payload != nullptr && length > 0) ? static_cast<std::size_t>(length) : 0;
        if (size > kMaxMessageBytes) {
            LOG_ERROR("{} [{}] message of {} bytes dropped, the limit is {} bytes", size,
                      kMaxMessageBytes);
            return;
        }
        // Weighed before it is parsed: what does not fit is never parsed. A
        // message nested too deep is left to ParseBounded, which refuses it
        // with its own line; the one scan that weighs the rest also checks
        // their depth, so they go to the parser directly.
        bool too_deep = false;
        // For small messages the count limit is reached before the byte limit: "{}" weighs 16384 +
        // 64 + 3 * 2 = 16454 bytes, 17478 with the overhead, so 256 of them hold about 4.5 MB of
        // the 24 MiB.
        const std::size_t weight = EstimateParsedBytes(payload, size, &too_deep);
        IntakeBudget::Ticket ticket;
        if (!too_deep) {
            ticket = intake_.Take(size, weight);
            ReportIntakeDrops();
            if (!ticket) {
                return;
            }
        }
        JsonPtr message;
        try {
            const char* text = size > 0 ? payload : "";
            // JsonTooDeep is not a parse_error, so it passes the catch below and goes up to the
            // fence. In that case the ticket is still empty and nothing was charged to the budget.
            message = std::make_shared<json>(too_deep ? ParseBounded(text, size, kMaxMessageNesting)
                                                      : json::parse(text, text + size, nullptr,
                                                                    /*allow_exceptions=*/true,
                                                                    /*ignore_comments=*/false));
        } catch (const json::parse_error& e) {
            LOG_ERROR("{} [{}] parse error at byte {}", e.byte);
            return;
        }
        // The ticket can only be moved, so it is shared to let several tasks hold it. If Dispatch
        // posts no task, as for a response, the last reference goes when this call ends and the
        // share is given back at once.
        Dispatch(message, std::make_shared<IntakeBudget::Ticket>(std::move(ticket)));
    });
}

void JsonRPC::ReportIntakeDrops() {
    // Asked after accepted messages too, so drops counted within the quiet second come out with a
    // later message. If one drop is reported at 0.0 s, two more at 0.3 s and 0.6 s are reported
    // together by the first message weighed at 1.0 s or later.
    if (const auto report = intake_.DueReport(clock_.SteadyNow())) {
        LOG_ERROR("{} [{}] too much waiting for a worker: {} message(s) of {} bytes dropped",
                  report->messages, report->bytes);
    }
}

void JsonRPC::Dispatch(const JsonPtr& message,
                       const std::shared_ptr<IntakeBudget::Ticket>& ticket) {
    const json& doc = *message;
    if (!doc.is_object()) {
        LOG_ERROR("{} [{}] Receive an invalid message: {}", LogExcerpt(ForLog(doc)));
        return;
    }
    const auto version = doc.find("jsonrpc");
    if (version == doc.end() || !version->is_string() ||
        version->get_ref<const std::string&>() != "2.0") {
        LOG_ERROR("{} [{}] Receive an invalid message: {}", LogExcerpt(ForLog(doc)));
        return;
    }

    const auto id = doc.find("id");
    const auto method = doc.find("method");
    // Without an id nothing can be answered or matched to a waiter: with a method it is a
    // notification, otherwise it is ignored.
    if (id == doc.end()) {
        if (method != doc.end()) {
            LOG_INFO("{} [{}] Receive notification request: {:.64}...", LogExcerpt(ForLog(doc)));
            std::lock_guard<std::mutex> lock(handlers_mutex_);
            for (const auto& handler : notification_handlers_) {
                // Each handler gets a task of its own with a copy of the function, so it runs
                // without handlers_mutex_. The tasks share one document, which a handler must not
                // modify while another may be reading it.
                pool_.Enqueue([handler, ticket, message] {
                    (void)ticket;  // held until the handler is done
                    handler(message);
                });
            }
        }
        return;
    }

    if (method != doc.end()) {
        LOG_INFO("{} [{}] Receive normal request: {:.64}...", LogExcerpt(ForLog(doc)));
        if (!id->is_number()) {
            LOG_ERROR("{} [{}] id is not number!");
        }
        if (!method->is_string()) {
            LOG_ERROR("{} [{}] method is not string!");
            return;
        }
        std::lock_guard<std::mutex> lock(handlers_mutex_);
        const auto handler = request_handlers_.find(method->get_ref<const std::string&>());
        if (handler != request_handlers_.end()) {
            // The raw this stays valid because the pool is drained during destruction, before the
            // members declared ahead of it go.
            pool_.Enqueue([handler = handler->second, ticket, message, this] {
                (void)ticket;  // held until the handler is done
                handler(message, this);
            });
        }
    }

    if (doc.contains("result")) {
        // Checked here so that a response is not serialised in full just to build a line that
        // debug logging would discard.
        if (spdlog::should_log(spdlog::level::debug)) {
            LOG_DEBUG("{} [{}] Receive normal response: {}", LogExcerpt(ForLog(doc)));
        }
        DispatchResponse(message);
    }
    if (doc.contains("error")) {
        if (spdlog::should_log(spdlog::level::debug)) {
            LOG_DEBUG("{} [{}] Receive error response: {}", LogExcerpt(ForLog(doc)));
        }
        // Responses are handed over on the delivery thread and need no worker, so a handler
        // blocked in SyncRequest can still be answered while both workers are busy.
        DispatchResponse(message);
    }
}

void JsonRPC::DispatchResponse(const JsonPtr& message) {
    const json& id = message->at("id");
    if (!id.is_number()) {
        LOG_ERROR("{} [{}] id is not number!");
        return;
    }
    std::int64_t value = 0;
    // An answer that comes after its caller has given up finds no waiter and ends in this warning.
    if (!IdValue(id, &value) || !wait_table_.Deliver(value, message)) {
        LOG_WARN("{} [{}] No handler for resp: {}", LogExcerpt(ForLog(*message)));
    }
}

int JsonRPC::Publish(const json& message) {
    // Strict UTF-8: an invalid string throws here, before anything is sent.
    const std::string text = message.dump();
    if (!link_) {
        LOG_ERROR("{} [{}] no link to send on");
        return kRpcSendFailed;
    }
    if (associated_.load(std::memory_order_acquire)) {
        MQTTChannel channel(send_topic_, send_qos_, send_retained_);
        return link_->Write(text, &channel);
    }
    // Not bound: the empty topic makes the link refuse the message.
    MQTTChannel channel("");
    return link_->Write(text, &channel);
}

int JsonRPC::SendRequest(json& request, std::int64_t id) {
    // A negative id asks for a fresh one from the counter that SyncRequest also uses; a caller
    // that passes its own id must keep it clear of those.
    if (id < 0) {
        id = next_id_.fetch_add(1);
    }
    if (!request.is_object() || !request.contains("jsonrpc")) {
        // The caller's document is changed in place. A null one becomes an object here, while an
        // array or a scalar makes operator[] throw.
        request["jsonrpc"] = "2.0";
    }
    request["id"] = id;
    return Publish(request);
}

int JsonRPC::SendNotification(json& notification) {
    // Refused because the receiving side tells a notification from a request by the missing id.
    if (notification.is_object() && notification.contains("id")) {
        LOG_WARN("{} [{}] invalid message which contains 'id' field");
        return kRpcInvalidArgument;
    }
    if (!notification.is_object() || !notification.contains("jsonrpc")) {
        notification["jsonrpc"] = "2.0";
    }
    return Publish(notification);
}

int JsonRPC::SendResponse(const json& result, std::int64_t id) {
    return SendReply("result", result, id);
}

int JsonRPC::SendErrorResponse(const json& error, std::int64_t id) {
    return SendReply("error", error, id);
}

int JsonRPC::SendReply(const char* member, const json& value, std::int64_t id) {
    // Zero is a valid id, since the counter starts there.
    if (id < 0) {
        LOG_ERROR("{} [{}] invalid id: {}", id);
        return kRpcInvalidArgument;
    }
    json reply = json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply[member] = value;
    return Publish(reply);
}

bool JsonRPC::ObtainWaitNode(std::int64_t id) {
    // The first try costs no delay when a node is free. After it come up to 20 more, each preceded
    // by a one second sleep, so a full table holds the caller for about 20 seconds before false.
    if (wait_table_.Acquire(id)) {
        return true;
    }
    for (int i = 0; i < kFreeNodeTries; ++i) {
        LOG_WARN("{} [{}] waiting sync node free");
        clock_.SleepFor(std::chrono::seconds(1));
        if (wait_table_.Acquire(id)) {
            return true;
        }
    }
    return false;
}

JsonPtr JsonRPC::SyncRequest(json& request, int timeout_ms, int retries) {
    // All attempts share this id, so a late answer to the first send can still satisfy the wait of
    // the second.
    const std::int64_t id = next_id_.fetch_add(1);
    // Widened before the addition so that a retries value near INT_MAX does not overflow. Zero
    // retries give two attempts; -2 or less gives none and an empty result.
    const long long attempts = static_cast<long long>(retries) + 2;
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        // The node is taken before sending, because the answer may arrive on the delivery thread
        // before this one reaches Wait.
        if (!ObtainWaitNode(id)) {
            return nullptr;
        }
        int status = kRpcSendFailed;
        try {
            status = SendRequest(request, id);
        } catch (...) {
            // The exception is the caller's; the node must not leak with it.
            wait_table_.Release(id);
            throw;
        }
        if (status != kRpcOk) {
            // Nothing was sent, so there is no answer to wait for; the failure still uses up one
            // attempt.
            continue;
        }
        if (JsonPtr message = wait_table_.Wait(id, timeout_ms)) {
            return message;
        }
    }
    wait_table_.Release(id);
    return nullptr;
}
