#include "base/script_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace {
using SteadyTime = Clock::SteadyTime;

// How long a killed process group gets to be reaped before the runner gives
// up on it (a child stuck in uninterruptible I/O cannot die at once).
constexpr std::chrono::seconds kReapGrace{10};
// Longest pause (real time) between two looks at a child or its output
// when there is a timeout.
constexpr std::chrono::milliseconds kPollCeiling{50};

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const auto& s : strings) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Milliseconds poll(2) may wait: -1 without a deadline, else what is left
// of it, at most kPollCeiling.
int PollTimeout(Clock& clock, const std::optional<SteadyTime>& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock.SteadyNow());
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, kPollCeiling.count()));
}

// Reads up to `limit` bytes or through the first line feed. False when the
// deadline passed first.
bool ReadFirstLine(int fd, std::size_t limit, Clock& clock,
                   const std::optional<SteadyTime>& deadline, ScriptResult& result) {
    std::string line;
    bool in_time = true;
    char c = 0;
    while (line.size() < limit) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, PollTimeout(clock, deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            if (deadline && clock.SteadyNow() >= *deadline) {
                in_time = false;
                break;
            }
            continue;
        }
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
    return in_time;
}

// Waits for `pid` until `clock` reaches `deadline` (none: for ever). The
// wait status, or nullopt when the deadline passed or the child cannot be
// waited for.
std::optional<int> WaitChild(pid_t pid, Clock& clock, const std::optional<SteadyTime>& deadline) {
    int status = 0;
    if (!deadline) {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return std::nullopt;
            }
        }
        return status;
    }
    // A child cannot be waited for with a timeout portably (pidfds are too
    // new for every board kernel), so look at it with a growing pause.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (clock.SteadyNow() >= *deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kPollCeiling);
    }
}

// Child side, between fork and exec: async-signal-safe calls only. The
// descriptors the service holds (log, broker sockets, a file being uploaded)
// are not the script's; most are O_CLOEXEC already, this covers the rest.
void CloseDescriptorsFrom(int first, int fallback_limit) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
        return;
    }
    // Kernels before 5.9: walk /proc/self/fd with the raw syscall (readdir
    // allocates, which is not safe after fork in a threaded process).
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            for (long at = 0; at < n;) {
                // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
                unsigned short reclen = 0;
                std::memcpy(&reclen, buffer + at + 16, sizeof(reclen));
                const char* name = buffer + at + 19;
                int fd = 0;
                bool number = *name != '\0';
                for (const char* p = name; *p != '\0'; ++p) {
                    number = number && *p >= '0' && *p <= '9';
                    fd = fd * 10 + (*p - '0');
                }
                if (number && fd >= first && fd != dir) {
                    ::close(fd);
                }
                at += reclen == 0 ? n : reclen;
            }
        }
        ::close(dir);
        return;
    }
    for (int fd = first; fd < fallback_limit; ++fd) {
        ::close(fd);
    }
}

int DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > (1u << 20)) {
        return 1 << 20;
    }
    return static_cast<int>(limit.rlim_cur);
}

bool IsShellSafe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' ||
           c == '%';
}

// The child's side of RunScript, between fork and exec: async-signal-safe
// calls only, on what the parent built before the fork.
[[noreturn]] void ExecChild(const ScriptRequest& request, bool own_group, int out_fd,
                            int descriptor_limit, char* const* args, char* const* env) {
    // With a timeout, a group of its own, so that the kill reaches whatever
    // the script started. Without one it stays in the service's group:
    // whoever stops that group by hand stops it too, while the unit
    // (KillMode=process) leaves it running.
    if (own_group) {
        ::setpgid(0, 0);
    }
    // An ignored SIGPIPE (libraries of the service may ignore it) survives
    // exec: a script writing into a pipe closed early would then meet EPIPE
    // instead of ending.
    ::signal(SIGPIPE, SIG_DFL);
    if (out_fd >= 0 && ::dup2(out_fd, STDOUT_FILENO) < 0) {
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
    CloseDescriptorsFrom(request.pass_fd >= 0 ? kPassedFd + 1 : 3, descriptor_limit);
    // execvpe falls back to /bin/sh for a script without "#!" (ENOEXEC), even
    // for a path with a slash; PATH is not searched for such a path.
    ::execvpe(args[0], args, env);
    ::_exit(127);
}

// The parent's side: the first line (when asked for), the exit status, and
// past the deadline the kill of the child's group.
void AwaitChild(const ScriptRequest& request, pid_t pid, int read_fd, Clock& clock,
                const std::optional<SteadyTime>& deadline, ScriptResult& result) {
    bool in_time = true;
    if (read_fd >= 0) {
        in_time = ReadFirstLine(read_fd, request.first_line_limit, clock, deadline, result);
        // Unread output is discarded: a script still writing gets SIGPIPE.
        ::close(read_fd);
    }
    std::optional<int> status;
    if (in_time) {
        status = WaitChild(pid, clock, deadline);
    }
    if (!status && deadline && clock.SteadyNow() >= *deadline) {
        // The child is not reaped yet, so its pid (the group's id) cannot
        // have been reused.
        ::kill(-pid, SIGKILL);
        result.timed_out = true;
        Clock& real = SystemClock();  // the kernel's pace, whatever clock timed the script
        status = WaitChild(pid, real, real.SteadyNow() + kReapGrace);
    }
    if (status) {
        result.status = *status;
    }
}
}  // namespace

ScriptResult RunScript(const ScriptRequest& request) {
    ScriptResult result;
    if (request.argv.empty()) {
        return result;
    }
    // Everything the child needs is built before fork.
    std::vector<char*> args = CStrings(request.argv);
    const std::vector<std::string> inherited =
        request.env ? std::vector<std::string>() : InheritedEnvironment();
    std::vector<char*> env = CStrings(request.env ? *request.env : inherited);
    const int descriptor_limit = DescriptorLimit();
    const bool capture = request.first_line_limit > 0;
    int pipe_fds[2] = {-1, -1};
    if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return result;
    }

    Clock& clock = request.clock != nullptr ? *request.clock : SystemClock();
    std::optional<SteadyTime> deadline;
    if (request.timeout) {
        deadline = clock.SteadyNow() + *request.timeout;
    }
    const bool own_group = deadline.has_value();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ExecChild(request, own_group, pipe_fds[1], descriptor_limit, args.data(), env.data());
    }
    if (capture) {
        ::close(pipe_fds[1]);
    }
    if (pid < 0) {
        if (capture) {
            ::close(pipe_fds[0]);
        }
        return result;
    }
    if (own_group) {
        // Also here: the kill must not race the child's own setpgid.
        ::setpgid(pid, pid);
    }
    result.started = true;
    AwaitChild(request, pid, pipe_fds[0], clock, deadline, result);
    return result;
}

std::vector<std::string> ScriptPathConcerns(const std::string& path) {
    std::vector<std::string> concerns;
    if (path.empty() || path[0] != '/') {
        return concerns;
    }
    std::vector<std::string> entries = {"/"};
    for (auto slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        entries.push_back(slash == std::string::npos ? path : path.substr(0, slash));
        if (slash == std::string::npos) {
            break;
        }
    }
    for (const std::string& entry : entries) {
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) {
            break;
        }
        const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if (S_ISLNK(st.st_mode)) {
            concerns.push_back(entry + " is a symbolic link");
        } else if (st.st_uid != 0) {
            concerns.push_back(entry + " is owned by uid " + std::to_string(st.st_uid));
        } else if ((st.st_mode & S_IWOTH) != 0 && !sticky_dir) {
            concerns.push_back(entry + " is writable by everyone");
        } else if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !sticky_dir) {
            concerns.push_back(entry + " is writable by gid " + std::to_string(st.st_gid));
        }
    }
    return concerns;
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
