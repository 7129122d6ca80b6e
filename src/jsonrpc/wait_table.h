// Rendezvous between SyncRequest callers and the thread that receives their
// responses: 32 wait nodes, a map from request id to node and a free list
// used in rotation (taken at the front, returned at the back).
//
// Threads: Acquire, Wait and Release run on the calling threads of
// SyncRequest; Deliver runs on the link's delivery thread.
// Locks: map_mutex_ guards ids_; free_mutex_ guards free_; each node's mutex
// guards that node's owner and slot. The map and free-list mutexes are never
// held together; Wait/Release take them one after the other while holding
// the node's mutex, and Deliver releases map_mutex_ before it takes a node's
// mutex, so no cycle arises.
// A node records the id that owns it; Deliver stores a message only while
// the node still belongs to that id, so a late response can never fill a
// node that was released and handed to another call.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/clock.h"

class WaitTable {
public:
    static constexpr int kNodeCount = 32;

    explicit WaitTable(Clock& clock = SystemClock());

    WaitTable(const WaitTable&) = delete;
    WaitTable& operator=(const WaitTable&) = delete;

    // Registers a node for `id`: the node already mapped to it, or the front
    // of the free list. False when no node is free.
    bool Acquire(std::int64_t id);
    // Waits until a message for `id` is delivered or `timeout_ms` (at least
    // 100) passes, then releases the node. Empty pointer on timeout or when
    // `id` holds no node.
    std::shared_ptr<nlohmann::json> Wait(std::int64_t id, int timeout_ms);
    // Releases the node of `id` if it still holds one.
    void Release(std::int64_t id);
    // Hands `message` to the waiter of `id`; false when nobody waits for it.
    bool Deliver(std::int64_t id, std::shared_ptr<nlohmann::json> message);

    // Number of free nodes (diagnostics and tests).
    int FreeCount() const;

private:
    struct Node {
        std::condition_variable cv;
        bool owned = false;                    // guarded by the node's mutex
        std::int64_t owner = 0;                // guarded by the node's mutex
        std::shared_ptr<nlohmann::json> slot;  // guarded by the node's mutex
    };

    // Returns `index` to the free list; the caller holds the node's mutex.
    void ReleaseLocked(int index, std::int64_t id);

    Clock& clock_;
    std::unordered_map<std::int64_t, int> ids_;  // guarded by map_mutex_
    mutable std::mutex map_mutex_;
    std::deque<int> free_;  // guarded by free_mutex_
    mutable std::mutex free_mutex_;
    std::array<std::mutex, kNodeCount> node_mutexes_;
    std::array<Node, kNodeCount> nodes_;  // nodes_[i] guarded by node_mutexes_[i]
};
