// `smctl status`: one screen of what the board is doing, from the documented
// methods and the notifications seen meanwhile.
#pragma once

#include <nlohmann/json.hpp>

#include "smctl/commands.h"

namespace smctl {

int RunStatus(Session& session, const CommandArgs& args);

// The overview as a person reads it, one line per member of `board` (the
// "board" object of the JSON result), escaped.
std::vector<std::string> StatusLines(const nlohmann::json& board);

}  // namespace smctl
