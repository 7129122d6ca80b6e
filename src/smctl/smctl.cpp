/*
 * Turns a command line into one run of a subcommand and its exit status. RunSmctl builds the CLI11
 * parser from the global options and the subcommand table, parses, opens a Session and hands it to
 * the run function of the parsed entry. Usage errors and help return before a session exists, so
 * they need no broker. The parser writes through references into the Options and CommandArgs that
 * RunSmctl owns, so both are declared before it and stay in place while the command runs.
 */
#include "smctl/smctl.h"

#include <cstring>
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

constexpr char kExitStatuses[] =
    "Exit status:\n"
    "  0    success (also: up to date, already downloaded, board restarting)\n"
    "  1    the service reported a failure\n"
    "  2    usage error\n"
    "  3    the MQTT broker refused the connection or cannot be reached\n"
    "  4    the service did not answer a request within --timeout\n"
    "  5    no outcome within --timeout; the work goes on in the service\n"
    "  130  interrupted while waiting (Ctrl-C ends `watch` with 0)\n";

// Indents each line of `examples` by two spaces under a heading and appends the exit statuses. For
// "smctl status\nsmctl help" the first pass finds the newline at offset 12 and copies 12
// characters; the second finds none, takes the rest and ends the loop. A trailing newline adds no
// blank entry, and a null `examples` leaves the heading alone.
std::string Footer(const char* examples) {
    std::string text = "\nExamples:\n";
    const char* line = examples;
    while (line && *line) {
        const char* end = std::strchr(line, '\n');
        const std::size_t length = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
        text += "  " + std::string(line, length) + "\n";
        line = end ? end + 1 : nullptr;
    }
    return text + "\n" + kExitStatuses;
}

void DefineGlobalOptions(CLI::App& app, Options& opt) {
    // CLI11 keeps a reference to each field and fills it during parse. capture_default_str puts
    // the field's present value in the help, so the defaults shown come from Options itself.
    app.add_option("--host", opt.host, "broker host")->capture_default_str();
    app.add_option("--port", opt.port, "broker port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    // PositiveNumber turns 0 and negative values into a parse error, so a wait without any time
    // cannot be asked for.
    app.add_option("--timeout", opt.timeout_s,
                   "seconds to wait for the broker, an answer, or the next news of background "
                   "work")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("--json", opt.json,
                 "print one JSON object with the outcome, the responses and the notifications "
                 "followed");
    // Sets json_stream alone and leaves json false, so code that asks for JSON output has to test
    // both flags, as Session::Json does.
    app.add_flag("--json-stream", opt.json_stream,
                 "as --json, with each notification printed as sent, one per line, before it");
    app.add_flag("-v,--verbose", opt.verbose,
                 "log lines of the MQTT and JSON-RPC layers on stderr");
    app.set_version_flag("-V,--version", std::string("smctl ") + SMCTL_VERSION);
}

std::string GroupHelp(const std::string& name) {
    for (const smctl::SubcommandGroup& group : smctl::SubcommandGroups()) {
        if (name == group.name) {
            return group.help;
        }
    }
    // A group without an entry in the table still works; its help text is just empty.
    return "";
}

// The subcommands of the table, in its order; the CLI::App of each entry.
std::vector<CLI::App*> DefineSubcommands(CLI::App& app, smctl::CommandArgs& args) {
    std::map<std::string, CLI::App*> groups;
    std::vector<CLI::App*> commands;
    for (const smctl::Subcommand& entry : smctl::Subcommands()) {
        CLI::App* parent = &app;
        if (entry.group) {
            // A reference to the map's slot: null the first time a group name is seen, so the
            // group is created once and later entries join it. The key is a std::string, so names
            // are compared by their text and not by pointer.
            CLI::App*& group = groups[entry.group];
            if (!group) {
                group = app.add_subcommand(entry.group, GroupHelp(entry.group));
                group->require_subcommand(1);
                group->footer(std::string("\n") + kExitStatuses);
            }
            parent = group;
        }
        CLI::App* command = parent->add_subcommand(entry.name, entry.help);
        command->footer(Footer(entry.examples));
        if (entry.define) {
            entry.define(*command, args);
        }
        // Exactly one push per table entry, grouped or not: RunSmctl uses the position in this
        // vector as the index into Subcommands().
        commands.push_back(command);
    }
    return commands;
}

// "firmware download": the subcommand's words.
std::string CommandName(const CLI::App& command) {
    const CLI::App* parent = command.get_parent();
    // A top-level command's parent is the app, which has no parent itself, so the name stands
    // alone. Only a command inside a group has a grandparent and gets the group's name in front.
    if (parent && parent->get_parent()) {
        return parent->get_name() + " " + command.get_name();
    }
    return command.get_name();
}

// --json or --json-stream among the words before "--": a usage error is
// reported as JSON too.
bool JsonRequested(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0 || std::strcmp(argv[i], "--json-stream") == 0) {
            return true;
        }
    }
    return false;
}

// `smctl help [COMMAND...]`: the help of smctl or of that command.
int PrintHelp(CLI::App& app, const std::vector<std::string>& words, std::ostream& out,
              std::ostream& err) {
    CLI::App* target = &app;
    std::string prev;  // the words before the command's own name
    for (const std::string& word : words) {
        try {
            // For "firmware download", prev becomes "smctl" and then "smctl firmware" while target
            // moves down to download, so the usage line reads "smctl firmware download". With no
            // words, target stays the app and prev stays empty.
            prev += (prev.empty() ? "" : " ") + target->get_name();
            target = target->get_subcommand(word);
        } catch (const CLI::OptionNotFound&) {
            err << "smctl: no command " << word << " (see smctl --help)\n";
            return kSmctlUsage;
        }
    }
    // Through the formatter: App::help would show the parsed `help` command itself.
    out << target->get_formatter()->make_help(
        target, prev.empty() ? target->get_name() : prev + " " + target->get_name(),
        CLI::AppFormatMode::Normal);
    return kSmctlOk;
}

void SetUpLogging(bool verbose) {
    // The libraries log through spdlog's default logger, which writes to
    // stdout: smctl's stdout is for its own output only.
    auto logger = spdlog::stderr_logger_mt("smctl-log");
    // Without --verbose even the libraries' errors are silent; the user sees the session's own
    // error lines instead.
    logger->set_level(verbose ? spdlog::level::debug : spdlog::level::off);
    spdlog::set_default_logger(logger);
}

}  // namespace

bool StopSmctl(std::string* report) {
    return smctl::StopActiveSession(report);
}

int RunSmctl(int argc, char** argv, std::ostream& out, std::ostream& err, bool terminal) {
    Options opt;
    smctl::CommandArgs args;
    CLI::App app{"Command-line client of system_mgmt (JSON-RPC over the local MQTT broker)",
                 "smctl"};
    // Lets global options follow the subcommand, as in "smctl status --json". Subcommands inherit
    // this setting when they are created, so it has to come before DefineSubcommands.
    app.fallthrough();
    app.require_subcommand(1);
    DefineGlobalOptions(app, opt);
    const std::vector<CLI::App*> commands = DefineSubcommands(app, args);
    std::vector<std::string> help_words;
    auto* help = app.add_subcommand("help", "this help, or a command's: smctl help COMMAND");
    help->add_option("COMMAND", help_words, "a command (firmware download: two words)");
    app.footer(Footer("smctl status\nsmctl --json collect --upload\nsmctl help firmware download"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help, --version
            return app.exit(e, out, err);
        }
        err << "smctl: " << e.what() << " (see smctl --help)\n";
        // The parse failed, so the flags in opt may not have been filled in; the raw words are
        // searched instead.
        if (JsonRequested(argc, argv)) {
            out << smctl::JsonReport("", kSmctlUsage, e.what()) << '\n';
        }
        return kSmctlUsage;
    }
    // The help command is not part of `commands`, so it is handled before the loop that opens a
    // session.
    if (help->parsed()) {
        return PrintHelp(app, help_words, out, err);
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (commands[i]->parsed()) {
            SetUpLogging(opt.verbose);
            smctl::Session session(opt, CommandName(*commands[i]), out, err,
                                   terminal && !opt.json && !opt.json_stream);
            const int opened = session.Open();
            // When Open fails the command does not run, but Finish is still called, so that --json
            // prints its final object for an unreachable broker too.
            return session.Finish(opened != kSmctlOk ? opened
                                                     : smctl::Subcommands()[i].run(session, args));
        }
    }
    return kSmctlUsage;  // unreachable: CLI11 requires one subcommand
}
