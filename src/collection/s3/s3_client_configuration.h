// Settings and credentials of the S3 client. The caller fills them in; Default
// reads them from the process environment the way the AWS SDKs' default
// chains do. Plain values: built on the calling thread, no shared state.
#pragma once

#include <functional>
#include <string>

#include "collection/s3/sigv4_signer.h"

// Reads one environment variable; "" when it is unset.
using EnvLookup = std::function<std::string(const std::string& name)>;
std::string GetEnvironment(const std::string& name);

struct S3ClientConfiguration {
    std::string region;             // signing region and regional endpoint
    SigV4Credentials credentials;   // what the requests are signed with
    std::string endpoint_override;  // "scheme://host[:port]"; empty: see S3Endpoint
    long connect_timeout_ms = 1000;
    long request_timeout_ms = 3000;  // a transfer without progress for this long fails

    // Region from AWS_DEFAULT_REGION, then AWS_REGION, else "us-east-1";
    // credentials from CredentialsFromEnvironment.
    static S3ClientConfiguration Default(const EnvLookup& env = GetEnvironment);
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN.
SigV4Credentials CredentialsFromEnvironment(const EnvLookup& env = GetEnvironment);
