#include "smctl/smctl.h"

#include <map>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "smctl/commands.h"
#include "smctl/session.h"

namespace {

using smctl::Options;

void DefineGlobalOptions(CLI::App& app, Options& opt) {
    app.add_option("--host", opt.host, "broker host")->capture_default_str();
    app.add_option("--port", opt.port, "broker port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--timeout", opt.timeout_s,
                   "seconds to wait for the broker, an answer, or the next news of background "
                   "work")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("--json", opt.json, "print what the service sent, one JSON document per line");
    app.add_flag("-v,--verbose", opt.verbose,
                 "log lines of the MQTT and JSON-RPC layers on stderr");
}

std::string GroupHelp(const std::string& name) {
    for (const smctl::SubcommandGroup& group : smctl::SubcommandGroups()) {
        if (name == group.name) {
            return group.help;
        }
    }
    return "";
}

// The subcommands of the table, in its order; the CLI::App of each entry.
std::vector<CLI::App*> DefineSubcommands(CLI::App& app, smctl::CommandArgs& args) {
    std::map<std::string, CLI::App*> groups;
    std::vector<CLI::App*> commands;
    for (const smctl::Subcommand& entry : smctl::Subcommands()) {
        CLI::App* parent = &app;
        if (entry.group) {
            CLI::App*& group = groups[entry.group];
            if (!group) {
                group = app.add_subcommand(entry.group, GroupHelp(entry.group));
                group->require_subcommand(1);
            }
            parent = group;
        }
        CLI::App* command = parent->add_subcommand(entry.name, entry.help);
        if (entry.define) {
            entry.define(*command, args);
        }
        commands.push_back(command);
    }
    return commands;
}

void SetUpLogging(bool verbose) {
    // The libraries log through spdlog's default logger, which writes to
    // stdout: smctl's stdout is for its own output only.
    auto logger = spdlog::stderr_logger_mt("smctl-log");
    logger->set_level(verbose ? spdlog::level::debug : spdlog::level::off);
    spdlog::set_default_logger(logger);
}

}  // namespace

bool StopSmctl() {
    return smctl::StopActiveSession();
}

int RunSmctl(int argc, char** argv, std::ostream& out, std::ostream& err, bool terminal) {
    Options opt;
    smctl::CommandArgs args;
    CLI::App app{"Command-line client of system_mgmt (JSON-RPC over the local MQTT broker)",
                 "smctl"};
    app.fallthrough();
    app.require_subcommand(1);
    DefineGlobalOptions(app, opt);
    const std::vector<CLI::App*> commands = DefineSubcommands(app, args);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help
            return app.exit(e, out, err);
        }
        err << "smctl: " << e.what() << " (see smctl --help)\n";
        return kSmctlUsage;
    }

    SetUpLogging(opt.verbose);
    smctl::Session session(opt, out, err, terminal && !opt.json);
    const int opened = session.Open();
    if (opened != kSmctlOk) {
        return opened;
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (commands[i]->parsed()) {
            return smctl::Subcommands()[i].run(session, args);
        }
    }
    return kSmctlUsage;  // unreachable: CLI11 requires one subcommand
}
