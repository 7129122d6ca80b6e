// smctl's subcommands as a table: where each sits in the command line, its
// help, its options and the function that runs it. RunSmctl builds the
// command line from the table and runs the one subcommand given.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace smctl {

class Session;

// What the subcommands' own options and arguments set.
struct CommandArgs {
    bool encrypt = false;
    bool upload = false;
    bool udisk = false;
    std::string local_path;
    bool remote = false;
    std::string method;
    std::string params_text;
    bool force = false;  // call: send a method the service does not serve
    bool wait = true;    // collect, firmware download: wait for the outcome
};

struct Subcommand {
    const char* group;  // the group it belongs to ("firmware"), or nullptr
    const char* name;
    const char* help;
    const char* examples;  // lines for the help's footer; may be null
    void (*define)(CLI::App& command, CommandArgs& args);  // its options; may be null
    int (*run)(Session& session, const CommandArgs& args);
};

struct SubcommandGroup {
    const char* name;
    const char* help;
};

const std::vector<Subcommand>& Subcommands();
const std::vector<SubcommandGroup>& SubcommandGroups();

}  // namespace smctl
