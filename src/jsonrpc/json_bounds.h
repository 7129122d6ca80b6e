// Limits on JSON that comes from outside the service (MQTT messages, the
// firmware description), checked before the parser sees it. Parsing is
// iterative, but copying, comparing and serialising a document recurse once
// per level: a value nested a few hundred thousand levels deep would
// overflow the stack of whichever thread touches it next.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// Largest message an endpoint parses. Requests, responses and notifications
// of this service are a few kilobytes; a megabyte leaves room for any peer
// while a burst of oversize messages cannot pin the delivery thread.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// Deepest nesting an endpoint accepts. Real messages nest a handful of
// levels; this many still copies and serialises in a few tens of kilobytes
// of stack.
constexpr int kMaxMessageNesting = 512;

// Thrown by ParseBounded for a document that nests deeper than allowed.
class JsonTooDeep : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Byte position (1-based, like the parser's) at which `data` opens more than
// `max_depth` arrays or objects, or 0 when it does not. Strings are skipped,
// so the count is exact for any text the parser accepts.
std::size_t NestingExceedsAt(const char* data, std::size_t size, int max_depth);

// Parses exactly `size` bytes strictly (one value, no comments). Throws
// JsonTooDeep before parsing when the text nests deeper than `max_depth`,
// and the parser's exceptions otherwise.
nlohmann::json ParseBounded(const char* data, std::size_t size, int max_depth);
