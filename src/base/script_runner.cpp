#include "base/script_runner.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Reads up to `limit` bytes or through the first line feed.
void ReadFirstLine(int fd, std::size_t limit, ScriptResult& result) {
    std::string line;
    char c = 0;
    while (line.size() < limit) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        line.push_back(c);
        if (c == '\n') {
            break;
        }
    }
    result.has_output = !line.empty();
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    result.first_line = std::move(line);
}

bool IsShellSafe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' ||
           c == '%';
}
}  // namespace

ScriptResult RunScript(const ScriptRequest& request) {
    ScriptResult result;
    if (request.argv.empty()) {
        return result;
    }
    // Everything the child needs is built before fork: between fork and exec
    // only async-signal-safe calls are made.
    std::vector<char*> args = CStrings(request.argv);
    const std::vector<std::string> inherited =
        request.env ? std::vector<std::string>() : InheritedEnvironment();
    std::vector<char*> env = CStrings(request.env ? *request.env : inherited);
    const bool capture = request.first_line_limit > 0;
    int pipe_fds[2] = {-1, -1};
    if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return result;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        if (capture) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
        }
        return result;
    }
    if (pid == 0) {
        if (capture && ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        if (request.pass_fd >= 0) {
            // dup2 onto itself would keep close-on-exec set.
            const int passed = request.pass_fd == kPassedFd ? ::fcntl(kPassedFd, F_SETFD, 0)
                                                            : ::dup2(request.pass_fd, kPassedFd);
            if (passed < 0) {
                ::_exit(127);
            }
        }
        // execvpe falls back to /bin/sh for a script without "#!" (ENOEXEC),
        // even for a path with a slash; PATH is not searched for such a path.
        ::execvpe(args[0], args.data(), env.data());
        ::_exit(127);
    }
    result.started = true;
    if (capture) {
        ::close(pipe_fds[1]);
        ReadFirstLine(pipe_fds[0], request.first_line_limit, result);
        // Unread output is discarded: a script still writing gets SIGPIPE.
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return result;
        }
    }
    result.status = status;
    return result;
}

std::vector<std::string> InheritedEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!IsCredentialVariable(*entry)) {
            env.emplace_back(*entry);
        }
    }
    return env;
}

bool IsCredentialVariable(const std::string& entry) {
    // Keys, session tokens and the settings around them: no board script
    // needs any of them.
    return entry.rfind("AWS_", 0) == 0;
}

std::string ShellQuote(const std::string& word, Quoting quoting) {
    if (quoting == Quoting::kWhenNeeded && !word.empty()) {
        bool safe = true;
        for (char c : word) {
            safe = safe && IsShellSafe(c);
        }
        if (safe) {
            return word;
        }
    }
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}
