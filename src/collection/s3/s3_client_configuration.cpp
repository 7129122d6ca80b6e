/*
 * Builds S3 client settings from environment variables through a replaceable lookup, so a caller
 * can supply values without touching the process environment.
 */
#include "collection/s3/s3_client_configuration.h"

#include <cstdlib>

namespace {
constexpr char kDefaultRegion[] = "us-east-1";
}  // namespace

std::string GetEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // Building a std::string from a null pointer is undefined, hence the test. Unset and empty
    // variables look alike to callers, so an empty AWS_DEFAULT_REGION still falls through to
    // AWS_REGION.
    return value ? value : "";
}

S3ClientConfiguration S3ClientConfiguration::Default(const EnvLookup& env) {
    S3ClientConfiguration config;
    config.region = env("AWS_DEFAULT_REGION");
    if (config.region.empty()) {
        config.region = env("AWS_REGION");
    }
    if (config.region.empty()) {
        config.region = kDefaultRegion;
    }
    config.credentials = CredentialsFromEnvironment(env);
    return config;
}

SigV4Credentials CredentialsFromEnvironment(const EnvLookup& env) {
    SigV4Credentials credentials;
    credentials.access_key_id = env("AWS_ACCESS_KEY_ID");
    credentials.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
    credentials.session_token = env("AWS_SESSION_TOKEN");
    return credentials;
}
