/*
 * Finds out whether a host and port accept a TCP connection, without sending anything over it.
 * ProbeBroker resolves the name and hands the addresses one by one to TryAddress, which opens,
 * connects and closes a socket of its own. The first listener ends the walk; otherwise one failure
 * is chosen to stand for all.
 */
#include "smctl/broker_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One address: the outcome of a non-blocking connect within `timeout`.
BrokerProbe TryAddress(const addrinfo& a, std::chrono::milliseconds timeout, int* error) {
    const int fd =
        ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) {
        *error = errno;
        return BrokerProbe::kUnreachable;
    }
    int err = 0;
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
        err = errno;
        // The connect goes on in the background. The socket turns writable when it ends, whether
        // it worked or not, so the result has to be read from SO_ERROR.
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
            } while (ready < 0 && errno == EINTR);
            socklen_t len = sizeof err;
            if (ready <= 0) {
                err = ETIMEDOUT;
            } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = errno;
            }
        }
    }
    ::close(fd);
    *error = err;
    if (err == 0) {
        return BrokerProbe::kListening;
    }
    if (err == ECONNREFUSED) {
        return BrokerProbe::kRefused;
    }
    return err == ETIMEDOUT ? BrokerProbe::kSilent : BrokerProbe::kUnreachable;
}

}  // namespace

BrokerProbe ProbeBroker(const std::string& host, int port, std::chrono::milliseconds timeout,
                        std::string* detail) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        *detail = ::gai_strerror(resolved);
        return BrokerProbe::kUnreachable;
    }
    // The first address that listens wins; otherwise the most telling failure.
    BrokerProbe outcome = BrokerProbe::kUnreachable;
    int error = EHOSTUNREACH;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        int err = 0;
        // The timeout applies to each address: two silent ones take twice as long.
        const BrokerProbe probe = TryAddress(*a, timeout, &err);
        if (probe == BrokerProbe::kListening) {
            outcome = probe;
            break;
        }
        // The first address sets the outcome and a later refusal replaces it: silent then refused
        // gives kRefused, silent then unreachable stays kSilent.
        if (a == found || probe == BrokerProbe::kRefused) {
            outcome = probe;
            error = err;
        }
    }
    ::freeaddrinfo(found);
    if (outcome == BrokerProbe::kUnreachable) {
        // The GNU strerror_r may return a string of its own and leave `text` untouched, so the
        // returned pointer is what gets copied.
        char text[128];
        *detail = ::strerror_r(error, text, sizeof text);
    }
    return outcome;
}
