/*
 * Guards the JSON parser with a linear scan that counts open brackets outside strings, so that
 * text nested too deep is refused before a document is built from it.
 */
#include "jsonrpc/json_bounds.h"

std::size_t NestingExceedsAt(const char* data, std::size_t size, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                // The position is one past the index, which leaves 0 free to mean no excess: "[[["
                // with a limit of 2 gives 3.
                return i + 1;
            }
        } else if (c == ']' || c == '}') {
            // A stray closer can take this below zero, but the parser refuses such text anyway.
            --depth;
        }
    }
    return 0;
}

nlohmann::json ParseBounded(const char* data, std::size_t size, int max_depth) {
    if (size == 0) {
        data = "";
    }
    if (const std::size_t at = NestingExceedsAt(data, size, max_depth)) {
        throw JsonTooDeep("nesting deeper than " + std::to_string(max_depth) + " levels at byte " +
                          std::to_string(at));
    }
    return nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
}
