// Uploads local files to S3 under the device's serial number, with temporary
// credentials asked of mqtt_agent and reused for 3000 s.
//
// Owns the cached credential set (the eight strings, the valid flag and the
// fetch time), guarded by credentials_mutex_ and only ever replaced whole.
// The credentials stay in the process: they go to the S3 transport with each
// request's configuration, never into the environment, so no board script
// and no other thread's getenv can see them.
// The mqtt_agent endpoint is the named client "mqtt_agent" of the bindings
// the uploader shares with its owner (under their own lock), so it is stored
// once.
// Threads: AssociationJRPC runs at start-up; PushFile, GetFileUrl and
// GetS3Credentials run on collection threads, possibly several at once.
// push_mutex_ serialises whole pushes, so overlapping ones share one fetch.
// Lock order: push_mutex_ before credentials_mutex_; the credentials call to
// mqtt_agent never runs under credentials_mutex_.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/status_codes.h"
#include "collection/s3/s3_client.h"
#include "collection/s3/s3_client_configuration.h"
#include "jsonrpc/method_kit.h"

inline constexpr int kPushOk = kRpcOk;
inline constexpr int kPushNoCredentials = kRpcSendFailed;
inline constexpr int kPushNotStored = -1;

inline constexpr std::chrono::seconds kCredentialsLifetime{3000};

// Reads one device-data item into a 32-byte buffer; 0 on success.
using DeviceItemReader = std::function<int(const char* key, char* out)>;

struct FileUploaderOptions {
    DeviceItemReader get_item;    // empty: devinfo_get_item
    std::string public_endpoint;  // empty: the build's kS3PublicEndpoint
    S3Transport* transport = &DefaultS3Transport();
};

// "SerialNumber" of the device-data block, or "UnknownSN" when it cannot be
// read; bytes that are not UTF-8 become U+FFFD (ValidUtf8), as in
// "system.get_device_info", so names and URLs built from it still serialise.
std::string ReadSerialNumber(const DeviceItemReader& get_item);

// One answer of "mqtt_agent.get_s3_authentication".
struct S3CredentialSet {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    std::string expiration;  // stored, never consulted
    std::string region;
    std::string bucket;
    std::string download_url;
    std::string path_prefix;
};

// The credentials call: "result" must hold the eight members.
rpckit::PeerCall S3CredentialsCall();

// Takes the eight strings out of the "result" of mqtt_agent's answer: 0, or
// kPushNoCredentials (with its log line) and *out left as it was. Pure apart
// from the log; never throws.
int ParseS3Credentials(const nlohmann::json& result, S3CredentialSet* out);

class FileUploader {
public:
    // `peers`: the owner's bindings, whose "mqtt_agent" client the
    // credentials call uses; empty: bindings of the uploader's own. `clock`
    // times the credentials' lifetime.
    explicit FileUploader(const std::string& name, FileUploaderOptions options = {},
                          std::shared_ptr<rpckit::EndpointBindings> peers = nullptr,
                          Clock& clock = SystemClock());

    // Binds `client` as "mqtt_agent", replacing an earlier binding.
    void AssociationJRPC(std::shared_ptr<JsonRPC> client);

    // Stores the file open at `fd` (read from its start; its offset moves)
    // as `object_name`; `local_path` only names it in the log. 0 when
    // stored, 10 without credentials, kPushNotStored otherwise.
    int PushFile(const std::string& local_path, int fd, const std::string& object_name);
    std::string GetFileUrl(const std::string& object_name);
    // 0 when usable credentials are in place (reused or fetched), 10 otherwise.
    int GetS3Credentials();
    std::string GetSerialNumber() const;
    bool PutFileObject(const std::string& bucket, const std::string& local_path, int fd,
                       const std::string& object_key, const S3ClientConfiguration& config);

private:
    std::chrono::steady_clock::time_point Now() const;
    // The credentials call to mqtt_agent: 0 and *out, or kPushNoCredentials.
    int FetchS3Credentials(S3CredentialSet* out);

    const std::string name_;
    const FileUploaderOptions options_;
    Clock& clock_;
    const std::shared_ptr<rpckit::EndpointBindings> peers_;

    std::mutex push_mutex_;  // held for a whole PushFile

    std::mutex credentials_mutex_;
    S3CredentialSet credentials_;                         // guarded by credentials_mutex_
    bool credentials_valid_ = false;                      // guarded by credentials_mutex_
    std::chrono::steady_clock::time_point fetch_time_{};  // guarded by credentials_mutex_
};
