/*
 * Pairs each request id with one of a fixed set of nodes, where the caller sleeps until the
 * response is put into the node's slot. A caller acquires the id before the response can arrive,
 * then ends with Wait or Release; without either, the node stays taken. Deliver finds the node
 * through the map and checks its owner again under the node's mutex, because the lookup and the
 * fill are separate locked steps.
 */
#include "jsonrpc/wait_table.h"

#include <chrono>

#include "log/log.h"

namespace {
// The wait table logs with the empty tag.
constexpr const char kLogTag[] = "";
constexpr int kMinWaitMs = 100;

bool InRange(int index) {
    return index >= 0 && index < WaitTable::kNodeCount;
}
}  // namespace

WaitTable::WaitTable(Clock& clock) : clock_(clock) {
    for (int i = 0; i < kNodeCount; ++i) {
        free_.push_back(i);
    }
}

// An id that is already mapped returns true without taking a second node, so both callers share
// one slot.
bool WaitTable::Acquire(std::int64_t id) {
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        if (ids_.count(id) != 0) {
            LOG_WARN("{} [{}] id {} is in the wait queue aleady.", id);
            return true;
        }
    }
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(free_mutex_);
        // Taking from the front while releases go to the back lets a freed node rest as long as
        // possible before its next use.
        if (!free_.empty()) {
            index = free_.front();
            free_.pop_front();
        }
    }
    if (index < 0) {
        LOG_WARN("{} [{}] no free node for id {}", id);
        return false;
    }
    {
        // Owner first, map entry second: whoever finds the id in the map
        // finds the node already claimed for it.
        std::lock_guard<std::mutex> lock(node_mutexes_[index]);
        nodes_[index].owned = true;
        nodes_[index].owner = id;
        nodes_[index].slot.reset();
    }
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        ids_[id] = index;
    }
    LOG_DEBUG("{} [{}] inserted wait node for id: {}", id);
    return true;
}

std::shared_ptr<nlohmann::json> WaitTable::Wait(std::int64_t id, int timeout_ms) {
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        auto it = ids_.find(id);
        if (it == ids_.end()) {
            LOG_WARN("{} [{}] id {} is not int the wait queue.", id);
            return nullptr;
        }
        index = it->second;
    }
    if (!InRange(index)) {
        LOG_ERROR("{} [{}] node index {} is out of range!", index);
        return nullptr;
    }

    // One absolute deadline, so spurious wake-ups do not lengthen the wait. A timeout of 20, or a
    // negative one, becomes 100 ms.
    const auto deadline =
        clock_.SteadyNow() +
        std::chrono::milliseconds(timeout_ms < kMinWaitMs ? kMinWaitMs : timeout_ms);
    Node& node = nodes_[index];
    std::unique_lock<std::mutex> lock(node_mutexes_[index]);
    // A message delivered before the wait began is taken at once.
    clock_.WaitUntil(node.cv, lock, deadline, [&node] { return node.slot != nullptr; });
    // Moving the slot out leaves it empty; after a timeout the moved pointer is null, which is the
    // caller's only sign of it.
    std::shared_ptr<nlohmann::json> message = std::move(node.slot);
    if (!message) {
        LOG_ERROR("{} [{}] timeout to wait message id {}", id);
    }
    // Runs on success and on timeout, with the node's mutex still held since the last look at the
    // slot. A Deliver blocked on that mutex then finds the node unowned and returns false.
    ReleaseLocked(index, id);
    return message;
}

void WaitTable::Release(std::int64_t id) {
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        auto it = ids_.find(id);
        if (it == ids_.end()) {
            return;
        }
        index = it->second;
    }
    if (!InRange(index)) {
        return;
    }
    std::lock_guard<std::mutex> lock(node_mutexes_[index]);
    // The node may have changed hands since the lookup; without this check, a late Release would
    // free a node that another call is waiting on.
    if (nodes_[index].owned && nodes_[index].owner == id) {
        ReleaseLocked(index, id);
    }
}

bool WaitTable::Deliver(std::int64_t id, std::shared_ptr<nlohmann::json> message) {
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        auto it = ids_.find(id);
        if (it != ids_.end()) {
            index = it->second;
        }
    }
    if (index < 0) {
        LOG_DEBUG("{} [{}] nobody wait id {}", id);
        return false;
    }
    if (!InRange(index)) {
        LOG_ERROR("{} [{}] node index {} is out of range!", index);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(node_mutexes_[index]);
        // Between the lookup and here the call may have ended and the node
        // gone to another id: never fill a node that is not ours.
        if (!nodes_[index].owned || nodes_[index].owner != id) {
            LOG_DEBUG("{} [{}] nobody wait id {}", id);
            return false;
        }
        // A second message for the same id that arrives before the waiter wakes replaces the
        // first.
        nodes_[index].slot = std::move(message);
    }
    // Notified after unlocking, so the waiter can take the mutex at once. If the node has a new
    // owner by now, that waiter finds its slot empty and sleeps on.
    nodes_[index].cv.notify_all();
    LOG_INFO("{} [{}] Got sync message for id {}", id);
    return true;
}

int WaitTable::FreeCount() const {
    std::lock_guard<std::mutex> lock(free_mutex_);
    return static_cast<int>(free_.size());
}

// The id leaves the map before the index returns to the free list, so a free node has no id
// pointing at it. The two mutexes are taken in turn, each in its own scope, to keep the lock order
// free of cycles.
void WaitTable::ReleaseLocked(int index, std::int64_t id) {
    nodes_[index].slot.reset();
    nodes_[index].owned = false;
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        ids_.erase(id);
    }
    {
        std::lock_guard<std::mutex> lock(free_mutex_);
        free_.push_back(index);
    }
}
