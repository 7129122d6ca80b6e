// Text from the board (files, scripts, the device-data block) as valid UTF-8.
// JSON serialisation of the outgoing messages is strict, so a stray byte in
// such a string would leave a response or notification unsent. Header-only
// (nlohmann::json is header-only too), so any layer may use it.
// Threads: any; pure.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, the way the
// JSON serialiser's replacing error handler writes it; valid text unchanged.
inline std::string ValidUtf8(const std::string& text) {
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}
