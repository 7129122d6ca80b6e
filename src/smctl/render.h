// What smctl shows a person: one line per notification, the identity table,
// and the hint that ends a failure. Everything here is text from another
// process, so the human form goes through EscapeControls before it reaches a
// terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "smctl/notification_queue.h"

namespace smctl {

// A member as text: strings as they are, anything else as JSON; "" when absent.
std::string Text(const nlohmann::json& object, const char* key);
// True only for a member that is the boolean true.
bool Flag(const nlohmann::json& object, const char* key);
const char* YesNo(bool value);
// "2 s", "0.5 s".
std::string Seconds(double s);

// Control characters (C0 but tab, DEL, C1) as \xNN or \u00NN, so that peer
// text cannot move the cursor, clear the screen or forge a line; valid
// UTF-8 text is otherwise unchanged.
std::string EscapeControls(std::string_view text);

// What to look at when the service reports a failure; `method` is the
// notification (or the method's own notification) the failure came in.
std::string Hint(const std::string& method, const nlohmann::json& params);

// One line for a person (not yet escaped).
std::string Describe(const SmctlNotification& n);

// "name  value" lines of a system.get_device_info result, in a fixed order.
std::vector<std::string> InfoLines(const nlohmann::json& result);

// The local time of day, "HH:MM:SS".
std::string Clock24();

}  // namespace smctl
