// What an endpoint may hold of the messages it has taken in: the parsed
// documents waiting for a worker or being handled. Any process on the board
// may publish on the broker, and a 1 MiB message can parse to tens of
// megabytes, so the bound is on bytes as well as on messages. A message is
// weighed from its text before it is parsed (EstimateParsedBytes); one that
// does not fit is dropped unparsed, and the drops are counted for a report at
// most once a second.
//
// Owns only counters. Threads: Take runs on the link's delivery thread,
// tickets are released on the workers; mutex_ guards every counter.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

// An upper bound of the heap that parsing `size` bytes of JSON text takes at
// its peak and holds afterwards (nlohmann::json on a 64-bit libstdc++ and
// glibc's malloc), found in one pass without parsing. It counts containers,
// elements, members and strings by the text's structure, so whitespace and
// numbers weigh little and `[{},{},...]` weighs about 45 bytes per byte.
// The same pass sets *too_deep (when given) if the text opens more than
// kMaxMessageNesting containers at once, as NestingExceedsAt would find, so a
// message is scanned once before it is parsed.
std::size_t EstimateParsedBytes(const char* data, std::size_t size, bool* too_deep = nullptr);

// Per endpoint. Real traffic is a few requests of a few kilobytes; two
// workers held by slow handlers and a flood behind them must not take the
// board's memory.
inline constexpr std::size_t kIntakeMaxMessages = 256;
inline constexpr std::size_t kIntakeMaxBytes = 24 * 1024 * 1024;
// What a queued message costs besides its document: the task, its closure,
// the shared pointers.
inline constexpr std::size_t kIntakeMessageOverhead = 1024;

struct IntakeLimits {
    std::size_t max_messages = kIntakeMaxMessages;
    std::size_t max_bytes = kIntakeMaxBytes;
};

class IntakeBudget {
public:
    using Limits = IntakeLimits;

    // A message's share of the budget, given back when the ticket goes (the
    // last copy of the task that holds it). The budget must outlive it.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        explicit operator bool() const { return budget_ != nullptr; }

    private:
        friend class IntakeBudget;
        Ticket(IntakeBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        void Release();
        IntakeBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // What was dropped since the last report.
    struct DropReport {
        std::size_t messages = 0;
        std::size_t bytes = 0;  // their text
    };

    explicit IntakeBudget(IntakeLimits limits = IntakeLimits{});

    // A ticket for a message of `text_bytes` whose document is estimated at
    // `parsed_bytes`, or an empty one (the drop is counted) when it does not
    // fit beside what is held.
    Ticket Take(std::size_t text_bytes, std::size_t parsed_bytes);

    // The drops to report now: some were counted and none was reported in
    // the second before `now` (the first drop is reported at once).
    std::optional<DropReport> DueReport(std::chrono::steady_clock::time_point now);

    std::size_t HeldMessages() const;
    std::size_t HeldBytes() const;

private:
    void Give(std::size_t bytes);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::size_t held_messages_ = 0;  // guarded by mutex_
    std::size_t held_bytes_ = 0;     // guarded by mutex_
    DropReport dropped_;             // guarded by mutex_
    // guarded by mutex_; unset until the first report
    std::optional<std::chrono::steady_clock::time_point> last_report_;
};
