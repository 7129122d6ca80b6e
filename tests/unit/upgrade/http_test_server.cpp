/*
 * Runs a Python HTTP server as a child process that reports its port through a pipe, and stops and
 * reaps it on destruction.
 */
#include "http_test_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#ifndef SM_HTTP_SERVER_SCRIPT
#error "SM_HTTP_SERVER_SCRIPT must name tests/sandbox/peers/http_server.py"
#endif

// dir_ is declared before root_ and log_, so it exists when their paths are built from it.
HttpTestServer::HttpTestServer() : root_(dir_ / "www"), log_(dir_ / "requests.log") {
    std::filesystem::create_directories(root_);
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // If exec fails, _exit skips the exit handlers and stdio buffers copied from the parent, which
    // then reads EOF.
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("python3", "python3", SM_HTTP_SERVER_SCRIPT, "--root", root_.c_str(), "--log",
                 log_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Blocks until the server prints its port (or exits: EOF).
    FILE* out = ::fdopen(fds[0], "r");
    char line[128] = {};
    const bool got = out && std::fgets(line, sizeof(line), out) != nullptr;
    if (out) {
        std::fclose(out);
    }
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    if (!got || std::sscanf(line, "listening on %d", &port_) != 1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("http_server.py did not start");
    }
}

HttpTestServer::~HttpTestServer() {
    // kill with pid -1 would signal every process it may.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string HttpTestServer::Url(const std::string& mode, const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/" + name;
}

// Reads the file anew each time, so tests can poll it.
std::string HttpTestServer::RequestLog() const {
    return testsupport::ReadFile(log_);
}
