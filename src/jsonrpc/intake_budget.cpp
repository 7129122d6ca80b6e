#include "jsonrpc/intake_budget.h"

#include <algorithm>
#include <bitset>
#include <utility>

#include "jsonrpc/json_bounds.h"

namespace {
// Heap chunks (request + 8, rounded up to 16) of what nlohmann::json
// allocates per piece of text, measured at the peak of the parse with some
// room to spare.
constexpr std::size_t kArrayBytes = 64;   // the vector (24), its buffer's header, one spare
constexpr std::size_t kObjectBytes = 64;  // the map (48)
// A 16-byte slot, up to twice over in a doubled buffer, plus the old buffer
// while it doubles and a copy of the array's slots the parser makes at the
// end: measured up to 60 bytes.
constexpr std::size_t kElementBytes = 72;
// Map node: links (32), key (32), value (16); measured 112 in all.
constexpr std::size_t kMemberBytes = 128;
constexpr std::size_t kStringBytes = 48;  // the string object (32) of a string value
constexpr std::size_t kShortString = 15;  // longer ones get a buffer of their own
constexpr std::size_t kBufferSlack = 32;  // that buffer's terminator, header and rounding
// The shared document, the parser's stacks and other fixed costs.
constexpr std::size_t kFixedBytes = 16 * 1024;
// The lexer keeps the decoded string or number it reads, and a raw copy of
// the text it read since the last string or number began (whitespace,
// brackets and literals included), each in a buffer grown by doubling: up
// to three times their length while they grow.
constexpr std::size_t kGrowth = 3;

bool IsStructural(char c) {
    return c == '"' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' ||
           c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

namespace {
// EstimateParsedBytes' pass, one character at a time.
class Weigher {
public:
    // False once the text has opened more containers than a parse accepts.
    bool Feed(char c) {
        if (!in_string_ && (c == '"' || (run_ == 0 && (c == '-' || (c >= '0' && c <= '9'))))) {
            longest_raw_ = std::max(longest_raw_, raw_);
            raw_ = 0;
        }
        ++raw_;
        if (in_string_) {
            InString(c);
            return true;
        }
        if (!IsStructural(c)) {
            if (first_element_) {
                total_ += kElementBytes;
                first_element_ = false;
            }
            ++run_;
            return true;
        }
        longest_ = std::max(longest_, run_);
        run_ = 0;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return true;
        }
        return Structure(c);
    }

    std::size_t Total() const {
        return total_ + kGrowth * (std::max(longest_, run_) + std::max(longest_raw_, raw_));
    }

private:
    // Per open container, whether it is an object; deeper levels than the
    // parse accepts count as objects (it refuses them anyway).
    static constexpr std::size_t kTracked = kMaxMessageNesting + 1;

    bool InObject() const { return depth_ > 0 && (depth_ > kTracked || is_object_[depth_ - 1]); }

    void InString(char c) {
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            in_string_ = false;
            total_ += (string_is_key_ ? 0 : kStringBytes) +
                      (run_ > kShortString ? run_ + kBufferSlack : 0);
            longest_ = std::max(longest_, run_);
            run_ = 0;
            return;
        }
        ++run_;  // the text's length bounds the decoded one
    }

    bool Structure(char c) {
        if (first_element_ && c != ']') {
            total_ += kElementBytes;
        }
        first_element_ = false;
        bool within_depth = true;
        switch (c) {
            case '"':
                in_string_ = true;
                string_is_key_ = key_next_ && InObject();
                break;
            case '[':
            case '{':
                total_ += c == '[' ? kArrayBytes : kObjectBytes;
                if (depth_ < kTracked) {
                    is_object_[depth_] = c == '{';
                }
                within_depth = ++depth_ <= static_cast<std::size_t>(kMaxMessageNesting);
                first_element_ = c == '[';
                break;
            case ']':
            case '}':
                depth_ -= depth_ > 0 ? 1 : 0;
                break;
            case ':':
                total_ += kMemberBytes;
                break;
            case ',':
                if (!InObject()) {
                    total_ += kElementBytes;
                }
                break;
            default:
                break;
        }
        key_next_ = (c == '{' || c == ',') && InObject();
        return within_depth;
    }

    std::bitset<kTracked> is_object_;
    std::size_t depth_ = 0;
    std::size_t total_ = kFixedBytes;
    std::size_t longest_ = 0;  // longest string or bare token (number, literal)
    std::size_t run_ = 0;      // length of the current one
    std::size_t raw_ = 0;      // text since the last string or number began
    std::size_t longest_raw_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool string_is_key_ = false;
    bool first_element_ = false;  // just after '[': a value here is the first element
    bool key_next_ = false;       // just after '{' or an object's ',': a string here is a key
};
}  // namespace

std::size_t EstimateParsedBytes(const char* data, std::size_t size, bool* too_deep) {
    Weigher weigher;
    for (std::size_t i = 0; i < size; ++i) {
        if (!weigher.Feed(data[i]) && too_deep) {
            // Never parsed: what it would weigh does not matter.
            *too_deep = true;
            break;
        }
    }
    return weigher.Total();
}

IntakeBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}

IntakeBudget::Ticket& IntakeBudget::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

IntakeBudget::Ticket::~Ticket() {
    Release();
}

void IntakeBudget::Ticket::Release() {
    if (budget_ != nullptr) {
        std::exchange(budget_, nullptr)->Give(bytes_);
    }
}

IntakeBudget::IntakeBudget(IntakeLimits limits) : limits_(limits) {}

IntakeBudget::Ticket IntakeBudget::Take(std::size_t text_bytes, std::size_t parsed_bytes) {
    const std::size_t bytes = parsed_bytes + kIntakeMessageOverhead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_messages_ >= limits_.max_messages || bytes > limits_.max_bytes ||
        held_bytes_ > limits_.max_bytes - bytes) {
        ++dropped_.messages;
        dropped_.bytes += text_bytes;
        return Ticket();
    }
    ++held_messages_;
    held_bytes_ += bytes;
    return Ticket(this, bytes);
}

void IntakeBudget::Give(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    --held_messages_;
    held_bytes_ -= bytes;
}

std::optional<IntakeBudget::DropReport> IntakeBudget::DueReport(
    std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropped_.messages == 0 || (last_report_ && now - *last_report_ < std::chrono::seconds(1))) {
        return std::nullopt;
    }
    last_report_ = now;
    return std::exchange(dropped_, DropReport{});
}

std::size_t IntakeBudget::HeldMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_messages_;
}

std::size_t IntakeBudget::HeldBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_bytes_;
}
