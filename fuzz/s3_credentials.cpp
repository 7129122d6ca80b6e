// Arbitrary bytes as mqtt_agent's answer to "mqtt_agent.get_s3_authentication",
// then what the uploader does with a usable answer: the object key and URL,
// the client configuration and a signed PUT request (no network). A rejected
// answer must leave the cached set exactly as it was; an accepted one must
// hold the eight strings of "result" and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "collection/file_uploader.h"
#include "collection/s3/s3_client.h"

namespace {

bool Same(const S3CredentialSet& a, const S3CredentialSet& b) {
    return a.access_key_id == b.access_key_id && a.secret_access_key == b.secret_access_key &&
           a.session_token == b.session_token && a.expiration == b.expiration &&
           a.region == b.region && a.bucket == b.bucket && a.download_url == b.download_url &&
           a.path_prefix == b.path_prefix;
}

S3CredentialSet Cached() {
    return {"OLD-KEY",    "OLD-SECRET",           "OLD-TOKEN", "2030", "eu-west-1",
            "old-bucket", "https://old.example/", "old/"};
}

std::string EmptyEnv(const std::string&) {
    return "";
}

bool Init() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = Init();
    (void)initialised;
    if (size > (1u << 16)) {
        return 0;
    }
    const nlohmann::json response = nlohmann::json::parse(data, data + size, nullptr, false);
    if (response.is_discarded()) {
        return 0;
    }
    S3CredentialSet set = Cached();
    const rpckit::PeerReply reply = rpckit::ReadPeerResponse(response, S3CredentialsCall());
    if (!reply.Ok() || ParseS3Credentials(reply.result, &set) != 0) {
        if (!Same(set, Cached())) {
            std::abort();  // a rejected answer replaced part of the set
        }
        return 0;
    }
    const nlohmann::json& result = response.at("result");
    if (result.at("access_key_id") != set.access_key_id ||
        result.at("secret_access_key") != set.secret_access_key ||
        result.at("session_token") != set.session_token ||
        result.at("expiration") != set.expiration || result.at("region") != set.region ||
        result.at("bucket") != set.bucket || result.at("download_url") != set.download_url ||
        result.at("path_prefix") != set.path_prefix) {
        std::abort();
    }

    // As PushFile builds them.
    S3ClientConfiguration config = S3ClientConfiguration::Default(EmptyEnv);
    config.credentials = {set.access_key_id, set.secret_access_key, set.session_token};
    if (!set.region.empty()) {
        config.region = set.region;
    }
    if (set.download_url.find("us-east-1") != std::string::npos) {
        config.endpoint_override = "https://s3.amazonaws.com";
    }
    const std::string key = set.path_prefix + "SN123/20240101120000_SN123_collection.tar.gz";
    const std::string url = set.download_url + key;
    (void)url;
    S3SignedRequest request;
    std::string error;
    if (S3Client(config, EmptyEnv)
            .SignPutObject(set.bucket, key, SigV4Signer::Sha256Hex(""), 0, 1718900000, &request,
                           &error)) {
        // The signature always names the key id it was made with.
        if (request.signature.authorization.find("Credential=" + set.access_key_id + "/") ==
            std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
