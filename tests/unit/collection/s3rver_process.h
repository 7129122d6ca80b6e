// A private s3rver (S3 protocol, no signature checks) on a free loopback port,
// with its data folder in a test scratch directory. Objects it stores can be
// read back as files: <data>/<bucket>/<key>._S3rver_object.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

class S3rverProcess {
public:
    // Starts the server with `bucket` configured and waits until it listens.
    explicit S3rverProcess(const std::string& bucket);
    ~S3rverProcess();
    S3rverProcess(const S3rverProcess&) = delete;
    S3rverProcess& operator=(const S3rverProcess&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string ObjectPath(const std::string& bucket, const std::string& key) const;
    std::string MetadataPath(const std::string& bucket, const std::string& key) const;

private:
    testsupport::TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};
