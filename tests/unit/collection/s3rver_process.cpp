#include "s3rver_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/mosquitto_broker.h"
#include "support/wait_for.h"

S3rverProcess::S3rverProcess(const std::string& bucket) : port_(testsupport::FreeLoopbackPort()) {
    if (::access(SM_S3RVER, X_OK) != 0) {
        throw std::runtime_error(std::string("s3rver is not installed at ") + SM_S3RVER +
                                 ": run scripts/install-deps.sh");
    }
    const std::string data = dir_ / "data";
    const std::string log = dir_ / "s3rver.log";
    std::vector<std::string> args = {"node",
                                     SM_S3RVER,
                                     "-d",
                                     data,
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "--silent",
                                     "--no-vhost-buckets",
                                     "--configure-bucket",
                                     bucket};
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const bool up = testsupport::WaitFor(
        [this] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // exited: nothing left to stop
                return true;
            }
            return testsupport::LoopbackPortAccepts(port_);
        },
        std::chrono::seconds(30));
    if (!up || pid_ < 0) {
        throw std::runtime_error("s3rver did not start, see " + log);
    }
}

S3rverProcess::~S3rverProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string S3rverProcess::ObjectPath(const std::string& bucket, const std::string& key) const {
    return dir_ / ("data/" + bucket + "/" + key + "._S3rver_object");
}

std::string S3rverProcess::MetadataPath(const std::string& bucket, const std::string& key) const {
    return dir_ / ("data/" + bucket + "/" + key + "._S3rver_metadata.json");
}
