// The tag of the upgrade manager's log lines, one for the files it is split
// into: declared once here, they can also build as one unit (the test
// command's unity builds).
#pragma once

namespace {
constexpr const char kLogTag[] = "[UPGM]";
}  // namespace
