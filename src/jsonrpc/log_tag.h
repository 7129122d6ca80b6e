// The tag of the endpoint's log lines, one for its files (the endpoint and
// its worker pool): declared once here, they can also build as one unit (the
// test command's unity builds).
#pragma once

namespace {
constexpr const char kLogTag[] = "[JRPC]";
}  // namespace
