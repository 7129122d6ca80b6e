// A small S3 client: one signed PUT of a file, the way the AWS SDK's
// PutObject sends it (SigV4, payload hash in x-amz-content-sha256, Content-Type
// "binary/octet-stream", body streamed from the file in one payload).
//
// Credentials come with the configuration; only the endpoint may still come
// from the environment (see S3Endpoint); the signing time comes from the
// client's Clock. A client holds no lock; each PutObject uses its own curl
// handle, so separate clients may run on separate threads. This file pair is
// the only place of the collection module that uses libcurl.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "collection/s3/s3_client_configuration.h"
#include "collection/s3/sigv4_signer.h"

struct S3Outcome {
    bool success = false;
    long http_status = 0;  // 0 when no HTTP answer arrived
    std::string error_message;
};

struct S3SignedRequest {
    std::string url;
    SigV4Result signature;  // carries every header to send
};

class S3Client {
public:
    explicit S3Client(S3ClientConfiguration config, const EnvLookup& env = GetEnvironment,
                      Clock& clock = SystemClock());

    // Uploads everything from the current position of `body` to its end.
    S3Outcome PutObject(const std::string& bucket, const std::string& key, std::FILE* body) const;

    // The request PutObject sends for the rest of `body` (measured and
    // hashed, the stream left where it was), signed at the clock's time; no
    // network. False with *error when the body or the endpoint fails.
    bool SignBody(const std::string& bucket, const std::string& key, std::FILE* body,
                  S3SignedRequest* out, std::uint64_t* length, std::string* error) const;

    // The request PutObject sends for a body with this hash and length, signed
    // at `now`; no network. False with *error when no endpoint can be built.
    bool SignPutObject(const std::string& bucket, const std::string& key,
                       const std::string& payload_sha256, std::uint64_t content_length,
                       std::time_t now, S3SignedRequest* out, std::string* error) const;

private:
    S3ClientConfiguration config_;
    EnvLookup env_;
    Clock& clock_;
};

// Where the uploader's objects go: the seam between it and the network.
// Implementations must allow calls from several threads at once.
class S3Transport {
public:
    virtual ~S3Transport() = default;
    virtual S3Outcome PutObject(const S3ClientConfiguration& config, const std::string& bucket,
                                const std::string& key, std::FILE* body) = 0;
};

// An S3Client per call, endpoint settings from the process environment.
S3Transport& DefaultS3Transport();
