// Uploads local files to S3 under the device's serial number, with temporary
// credentials asked of mqtt_agent and reused for 3000 s.
//
// Owns the cached credential set (the eight strings, the valid flag and the
// fetch time), guarded by credentials_mutex_ and only ever replaced whole.
// Threads: AssociationJRPC runs at start-up; PushFile, GetFileUrl and
// GetS3Credentials run on collection threads, possibly several at once.
// push_mutex_ serialises whole pushes, because they share the cached set, the
// exported AWS_* environment variables and the S3 layer's process-wide setup.
// Lock order: push_mutex_ before credentials_mutex_; the credentials call to
// mqtt_agent never runs under credentials_mutex_.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/status_codes.h"
#include "collection/s3/s3_client_configuration.h"

class JsonRPC;

inline constexpr int kPushOk = kRpcOk;
inline constexpr int kPushNoCredentials = kRpcSendFailed;
inline constexpr int kPushNotStored = -1;

inline constexpr std::chrono::seconds kCredentialsLifetime{3000};

// Reads one device-data item into a 32-byte buffer; 0 on success.
using DeviceItemReader = std::function<int(const char* key, char* out)>;

struct FileUploaderOptions {
    Clock* clock = &SystemClock();  // times the credentials' lifetime
    DeviceItemReader get_item;      // empty: devinfo_get_item
    std::string public_endpoint;    // empty: the build's kS3PublicEndpoint
};

// "SerialNumber" of the device-data block, or "UnknownSN" when it cannot be read.
std::string ReadSerialNumber(const DeviceItemReader& get_item);

class FileUploader {
public:
    explicit FileUploader(const std::string& name, FileUploaderOptions options = {});

    void AssociationJRPC(std::shared_ptr<JsonRPC> client);

    // 0 when stored, 10 without credentials, kPushNotStored otherwise.
    int PushFile(const std::string& local_path, const std::string& object_name);
    std::string GetFileUrl(const std::string& object_name);
    // 0 when usable credentials are in place (reused or fetched), 10 otherwise.
    int GetS3Credentials();
    std::string GetSerialNumber() const;
    bool PutFileObject(const std::string& bucket, const std::string& local_path,
                       const std::string& object_key, const S3ClientConfiguration& config);

private:
    std::chrono::steady_clock::time_point Now() const;
    std::shared_ptr<JsonRPC> Client();

    const std::string name_;
    const FileUploaderOptions options_;

    std::mutex push_mutex_;  // held for a whole PushFile

    std::mutex credentials_mutex_;
    std::shared_ptr<JsonRPC> client_;  // guarded by credentials_mutex_
    std::string access_key_id_;        // guarded by credentials_mutex_ (and the seven below)
    std::string secret_access_key_;
    std::string session_token_;
    std::string expiration_;
    std::string region_;
    std::string bucket_;
    std::string download_url_;
    std::string path_prefix_;
    bool credentials_valid_ = false;
    std::chrono::steady_clock::time_point fetch_time_{};
};
