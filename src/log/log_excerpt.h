// Outside text (message payloads, values of the firmware description,
// request parameters, URLs from peers) reaches a log line only through
// LogExcerpt: cut to a fixed size, with control characters and bytes that
// are not UTF-8 escaped, so that no message can flood the log or forge a
// line of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Long enough to recognise a message, a URL or a path; short enough that a
// flood of hostile messages costs the log a few hundred bytes each.
constexpr std::size_t kLogExcerptBytes = 256;

// At most `max_bytes` bytes of escaped text; "..." follows when the text was
// cut. \n, \r and \t are written as such, other control bytes (C0, DEL, the
// C1 range) and invalid UTF-8 bytes as \xNN.
std::string LogExcerpt(std::string_view text, std::size_t max_bytes = kLogExcerptBytes);
