/*
 * Turns a bucket name and an endpoint URL into the host to contact and the path of each object.
 * Resolve chooses the URL, splits it into scheme, host and base path, and uses the helpers above
 * it to decide whether the bucket joins the host or the path. CanonicalUri and Url only combine
 * the stored parts, so Resolve has to succeed first.
 */
#include "collection/s3/s3_endpoint.h"

#include <arpa/inet.h>

#include "collection/s3/sigv4_signer.h"

namespace {

bool IsLowerAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Buckets that can be a host label; the others go into the path.
bool IsDnsLabel(const std::string& bucket) {
    // A label holds at most 63 characters. Dots are refused as well: "my-logs" becomes part of the
    // host, "my.logs" goes into the path.
    if (bucket.empty() || bucket.size() > 63 || !IsLowerAlnum(bucket.front()) ||
        !IsLowerAlnum(bucket.back())) {
        return false;
    }
    for (char c : bucket) {
        if (!IsLowerAlnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

// The region ends up in a host name: only letters, digits and '-'.
bool IsRegionName(const std::string& region) {
    if (region.empty()) {
        return false;
    }
    for (char c : region) {
        if (!IsLowerAlnum(c) && !(c >= 'A' && c <= 'Z') && c != '-') {
            return false;
        }
    }
    return true;
}

bool IsIpAddress(const std::string& host_and_port) {
    if (!host_and_port.empty() && host_and_port.front() == '[') {
        return true;  // bracketed IPv6 literal
    }
    const std::string host = host_and_port.substr(0, host_and_port.find(':'));
    unsigned char addr[sizeof(struct in_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1;
}

}  // namespace

bool S3Endpoint::Resolve(const S3ClientConfiguration& config, const std::string& bucket,
                         const EnvLookup& env, S3Endpoint* out, std::string* error) {
    std::string url = config.endpoint_override;
    if (url.empty()) {
        url = env("AWS_ENDPOINT_URL_S3");
    }
    if (url.empty()) {
        url = env("AWS_ENDPOINT_URL");
    }
    if (url.empty()) {
        if (!IsRegionName(config.region)) {
            *error = "invalid region";
            return false;
        }
        url = "https://s3." + config.region + ".amazonaws.com";
    }

    S3Endpoint endpoint;
    endpoint.bucket_ = bucket;
    std::string rest = url;
    const auto scheme_end = rest.find("://");
    if (scheme_end == std::string::npos) {
        endpoint.scheme_ = "https";
    } else {
        endpoint.scheme_ = rest.substr(0, scheme_end);
        rest = rest.substr(scheme_end + 3);
    }
    // Searched after the scheme is removed, as the slashes of "://" would otherwise be taken for
    // the start of the path.
    const auto path_start = rest.find('/');
    std::string host = rest.substr(0, path_start);
    if (path_start != std::string::npos) {
        endpoint.base_path_ = rest.substr(path_start);
        while (!endpoint.base_path_.empty() && endpoint.base_path_.back() == '/') {
            endpoint.base_path_.pop_back();
        }
    }
    if (host.empty()) {
        *error = "invalid endpoint " + url;
        return false;
    }
    endpoint.path_style_ = IsIpAddress(host) || !IsDnsLabel(bucket);
    endpoint.host_ = endpoint.path_style_ ? host : bucket + "." + host;
    *out = std::move(endpoint);
    return true;
}

std::string S3Endpoint::CanonicalUri(const std::string& key) const {
    std::string path = base_path_;
    if (path_style_) {
        // A '/' in the bucket name is encoded, so the bucket stays one path segment.
        path += "/" + SigV4Signer::UriEncode(bucket_, false);
    }
    return path + "/" + SigV4Signer::UriEncode(key, true);
}

std::string S3Endpoint::Url(const std::string& key) const {
    return scheme_ + "://" + host_ + CanonicalUri(key);
}
