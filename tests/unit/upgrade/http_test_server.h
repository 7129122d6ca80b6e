// Runs tests/sandbox/peers/http_server.py on a free loopback port for one
// test, serving the files of a scratch directory. Ready when constructed
// (the server's "listening on" line has been read); stopped on destruction.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

class HttpTestServer {
public:
    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Directory whose files are served.
    const std::string& root() const { return root_; }
    // URL of `name` in a mode: normal, nolength, error, stall, redirect.
    std::string Url(const std::string& mode, const std::string& name) const;
    // Request lines seen so far ("GET /normal/x").
    std::string RequestLog() const;
    int port() const { return port_; }

private:
    testsupport::TempDir dir_;
    std::string root_;
    std::string log_;
    int port_ = 0;
    pid_t pid_ = -1;
};
