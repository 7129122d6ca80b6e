/*
 * Runs a real mosquitto process for tests, on a loopback port chosen at construction and written
 * to its config file. Start launches it and polls the port until a connection succeeds, and Stop
 * terminates and reaps it. The port and config outlive a Stop, so a later Start brings the broker
 * back at the same address. Publishing goes through a separate mosquitto_pub process.
 */
#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

bool LoopbackPortAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

namespace {

// Returns the child's pid, which the caller must reap. A program that cannot be executed is not
// reported here: the child exits with 127.
pid_t Spawn(const std::vector<std::string>& args, bool quiet) {
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        if (quiet) {
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
        }
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
    // closed before returning because the broker has to bind the port itself.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

MosquittoBroker::MosquittoBroker() : port_(FreeLoopbackPort()) {
    WriteFile(dir_ / "mosquitto.conf", "listener " + std::to_string(port_) +
                                           " 127.0.0.1\n"
                                           "allow_anonymous true\n"
                                           "persistence false\n");
}

MosquittoBroker::~MosquittoBroker() {
    Stop();
}

void MosquittoBroker::Start() {
    if (pid_ > 0) {
        return;
    }
    // Set by CTest for tests labelled unit: their label must stay true.
    if (std::getenv("SYSTEM_MGMT_TEST_NO_BROKER") != nullptr) {
        throw std::runtime_error(
            "a test labelled unit starts a broker: name its suite after INTEGRATION in its "
            "CMakeLists.txt");
    }
    pid_ = Spawn({"mosquitto", "-c", dir_ / "mosquitto.conf"}, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!LoopbackPortAccepts(port_)) {
        int status = 0;
        // Without this check a broker that dies at once would be polled until the deadline.
        // WNOHANG returns 0 while the child still runs.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so Stop must not signal or wait for this pid.
            pid_ = -1;
            throw std::runtime_error("mosquitto exited at start (port " + std::to_string(port_) +
                                     ")");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The pid stays set here, so Stop or the destructor still ends the process.
            throw std::runtime_error("mosquitto did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void MosquittoBroker::Stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second Stop do nothing and lets Start launch a new process.
    pid_ = -1;
}

// Blocks until the publishing client has exited.
void MosquittoBroker::Publish(const std::string& topic, const std::string& payload) const {
    pid_t pid = Spawn({"mosquitto_pub", "-V", "mqttv5", "-h", "127.0.0.1", "-p",
                       std::to_string(port_), "-t", topic, "-m", payload},
                      true);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace testsupport
