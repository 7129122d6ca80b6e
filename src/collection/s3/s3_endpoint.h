// Where an S3 request goes: scheme, host and the path of an object.
//
// The endpoint is the configuration's override when set, else
// AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL, else the regional default
// https://<bucket>.s3.<region>.amazonaws.com. Addressing is virtual-hosted
// (the bucket is part of the host name) unless the endpoint's host is an IP
// address or the bucket is not a valid DNS label; then the bucket is the first
// path segment. Pure value, no shared state.
#pragma once

#include <string>

#include "collection/s3/s3_client_configuration.h"

class S3Endpoint {
public:
    // False (with *error set) when the endpoint cannot be used: an unusable
    // region for the regional default, or an endpoint URL without a host.
    static bool Resolve(const S3ClientConfiguration& config, const std::string& bucket,
                        const EnvLookup& env, S3Endpoint* out, std::string* error);

    const std::string& scheme() const { return scheme_; }
    // host[:port], exactly as sent in the Host header and signed.
    const std::string& host() const { return host_; }
    bool path_style() const { return path_style_; }

    // URI-encoded path of an object, as sent and as signed.
    std::string CanonicalUri(const std::string& key) const;
    std::string Url(const std::string& key) const;

private:
    std::string scheme_;
    std::string host_;
    std::string base_path_;  // path of the endpoint URL itself, without a trailing '/'
    std::string bucket_;
    bool path_style_ = false;
};
