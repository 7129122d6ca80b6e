/*
 * Uploads a file to S3 in stages: it makes sure temporary credentials are cached, builds the
 * client configuration and object key from them, then hands a stream over the caller's descriptor
 * to the transport. PushFile drives this, while GetFileUrl joins the same cached prefix, serial
 * number and object name into the matching download address. Credentials come from a call to
 * mqtt_agent and replace the cached set only after the whole answer has been checked. A failed
 * stage ends the push, and the status tells missing credentials from an object that was not
 * stored.
 */
#include "collection/file_uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "app/protocol.h"
#include "base/valid_utf8.h"
#include "collection/collection_config.h"
#include "collection/s3/s3_client.h"
#include "device/identity/devinfo_block.h"
#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "[UPLD]";

constexpr int kCredentialsTimeoutMs = 5000;
constexpr int kCredentialsRetries = 1;
constexpr char kUnknownSerial[] = "UnknownSN";

// The members of the credentials result and where each is stored.
constexpr std::pair<const char*, std::string S3CredentialSet::*> kCredentialMembers[] = {
    {"access_key_id", &S3CredentialSet::access_key_id},
    {"secret_access_key", &S3CredentialSet::secret_access_key},
    {"session_token", &S3CredentialSet::session_token},
    {"expiration", &S3CredentialSet::expiration},
    {"region", &S3CredentialSet::region},
    {"bucket", &S3CredentialSet::bucket},
    {"download_url", &S3CredentialSet::download_url},
    {"path_prefix", &S3CredentialSet::path_prefix}};

// Lets unique_ptr own a stdio stream. fclose also closes the descriptor beneath it, so a
// descriptor that fdopen has taken over must not be closed separately.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
}  // namespace

std::string ReadSerialNumber(const DeviceItemReader& get_item) {
    char buffer[32] = {0};
    const int status =
        get_item ? get_item("SerialNumber", buffer) : devinfo_get_item("SerialNumber", buffer);
    if (status != 0) {
        return kUnknownSerial;
    }
    // A reader may fill all 32 bytes without a terminator; forcing the last one to zero limits the
    // string to 31 characters.
    buffer[sizeof(buffer) - 1] = '\0';
    return ValidUtf8(buffer);
}

rpckit::PeerCall S3CredentialsCall() {
    rpckit::PeerCall call;
    call.method = protocol::kAgentGetS3Authentication;
    // The names come from the table ParseS3Credentials reads, so the members required of the
    // answer and the ones stored cannot drift apart.
    for (const auto& [member, field] : kCredentialMembers) {
        call.members.emplace_back(member);
    }
    call.timeout_ms = kCredentialsTimeoutMs;
    call.retries = kCredentialsRetries;
    return call;
}

int ParseS3Credentials(const nlohmann::json& result, S3CredentialSet* out) {
    if (!result.is_object()) {
        LOG_ERROR("{} [{}] get S3 credentials: incomplete.");
        return kPushNoCredentials;
    }
    // This pass has to come first: operator[] on a const json object is undefined for a missing
    // key, and the loops below use it without asking again.
    for (const auto& [member, field] : kCredentialMembers) {
        if (!result.contains(member)) {
            LOG_ERROR("{} [{}] get S3 credentials: incomplete.");
            return kPushNoCredentials;
        }
    }
    // Checked before anything is stored, so a bad answer leaves the old set whole.
    for (const auto& [member, field] : kCredentialMembers) {
        // get_ref throws on a value of another type, so the type is settled before the text is
        // looked at. An empty string passes.
        if (!result[member].is_string()) {
            LOG_ERROR("{} [{}] get S3 credentials: {} is not a string.", member);
            return kPushNoCredentials;
        }
        // These strings end up in request headers, the host and the object
        // key: a CR/LF would let the answer add headers of its own.
        const auto& text = result[member].get_ref<const std::string&>();
        const bool control = std::any_of(text.begin(), text.end(), [](char c) {
            // Where char is signed, a UTF-8 byte such as 0xC3 would compare as -61 and count as
            // below 0x20. The cast makes it 195, so non-ASCII text passes while CR (0x0d) is
            // refused.
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        });
        if (control) {
            LOG_ERROR("{} [{}] get S3 credentials: {} holds a control character.", member);
            return kPushNoCredentials;
        }
    }
    S3CredentialSet set;
    for (const auto& [member, field] : kCredentialMembers) {
        set.*field = result[member].get<std::string>();
    }
    *out = std::move(set);
    return 0;
}

// The clock is held by reference and the transport in the options by plain pointer, so both must
// outlive the uploader.
FileUploader::FileUploader(const std::string& name, FileUploaderOptions options,
                           std::shared_ptr<rpckit::EndpointBindings> peers, Clock& clock)
    : name_(name),
      options_(std::move(options)),
      clock_(clock),
      peers_(peers ? std::move(peers) : std::make_shared<rpckit::EndpointBindings>(kLogTag)) {
    LOG_INFO("{} [{}] FileUploader module {} initialization.", name_);
}

void FileUploader::AssociationJRPC(std::shared_ptr<JsonRPC> client) {
    peers_->ReplaceClient(kAgentClientName, std::move(client));
    LOG_INFO("{} [{}] FileUploader [client] is associated with a JRPC interface.");
}

std::chrono::steady_clock::time_point FileUploader::Now() const {
    return clock_.SteadyNow();
}

std::string FileUploader::GetSerialNumber() const {
    return ReadSerialNumber(options_.get_item);
}

int FileUploader::GetS3Credentials() {
    {
        std::lock_guard<std::mutex> lock(credentials_mutex_);
        const auto elapsed = Now() - fetch_time_;
        // After 1200 s the set is reused with 1800 s remaining; at exactly 3000 s it is fetched
        // again. The flag is needed besides the time, because the initial fetch_time_ is the
        // clock's epoch, which may lie less than 3000 s back.
        if (credentials_valid_ && elapsed < kCredentialsLifetime) {
            const auto remain =
                std::chrono::duration_cast<std::chrono::seconds>(kCredentialsLifetime - elapsed);
            LOG_INFO("{} [{}] No need to update S3 credentials, use the previous one, remain {} s.",
                     remain.count());
            return 0;
        }
    }

    S3CredentialSet fetched;
    // A failed fetch leaves the cached set, its flag and its time untouched, so GetFileUrl goes on
    // using the earlier values.
    if (FetchS3Credentials(&fetched) != 0) {
        return kPushNoCredentials;
    }
    {
        std::lock_guard<std::mutex> lock(credentials_mutex_);
        credentials_ = std::move(fetched);
        // The lifetime counts from the arrival of the answer, not from the start of the call.
        fetch_time_ = Now();
        credentials_valid_ = true;
    }
    LOG_INFO("{} [{}] get S3 credentials success.");
    return 0;
}

int FileUploader::FetchS3Credentials(S3CredentialSet* out) {
    const rpckit::PeerReply reply = peers_->CallPeer(kAgentClientName, S3CredentialsCall());
    // Each failure ends in the same status; the cases differ in what they log.
    switch (reply.failure) {
        case rpckit::PeerFailure::kNone:
            return ParseS3Credentials(reply.result, out);
        case rpckit::PeerFailure::kNoEndpoint:
            LOG_ERROR("{} [{}] no mqtt_agent JRPC interface for the S3 credentials.");
            break;
        case rpckit::PeerFailure::kNotSent:
            LOG_ERROR("{} [{}] get S3 credentials: {}", reply.detail);
            break;
        case rpckit::PeerFailure::kNoResponse:
            break;  // the endpoint logged each timeout
        case rpckit::PeerFailure::kErrorResponse:
        case rpckit::PeerFailure::kInvalidResponse:
            LOG_INFO("{} [{}] get S3 credentials: invalid response.");
            break;
        case rpckit::PeerFailure::kIncomplete:
        case rpckit::PeerFailure::kMalformed:
        case rpckit::PeerFailure::kNotSuccess:
            LOG_ERROR("{} [{}] get S3 credentials: incomplete.");
            break;
    }
    return kPushNoCredentials;
}

int FileUploader::PushFile(const std::string& local_path, int fd, const std::string& object_name) {
    // Taken before the credentials check, so a push that waited here can reuse the set its
    // predecessor fetched. It also means a slow upload holds back the pushes behind it.
    std::lock_guard<std::mutex> push(push_mutex_);
    LOG_INFO("{} [{}] push file {} to server.", local_path);

    const int status = GetS3Credentials();
    if (status != 0) {
        LOG_ERROR("{} [{}] Get S3 credentials failed.");
        return status;
    }

    // Working on a copy lets the upload run without credentials_mutex_ and keeps keys, bucket and
    // prefix from one answer, even if another thread refreshes the cache meanwhile.
    S3CredentialSet set;
    {
        std::lock_guard<std::mutex> lock(credentials_mutex_);
        set = credentials_;
    }
    // The cached set signs the request directly; credentials or a region the
    // service was started with in its environment play no part.
    S3ClientConfiguration config = S3ClientConfiguration::Default();
    config.credentials = {set.access_key_id, set.secret_access_key, set.session_token};
    // An empty region in the answer leaves the one Default chose.
    if (!set.region.empty()) {
        config.region = set.region;
    }
    // The choice rests on the text of download_url, not on the region. For other URLs the override
    // stays empty and S3Endpoint decides.
    if (set.download_url.find("us-east-1") != std::string::npos) {
        config.endpoint_override =
            options_.public_endpoint.empty() ? kS3PublicEndpoint : options_.public_endpoint;
    }
    // No separator is added after the prefix: "logs/" with serial "SN1" and object "a.bin" gives
    // "logs/SN1/a.bin". GetFileUrl must build the same path, or its links miss the stored object.
    const std::string key = set.path_prefix + GetSerialNumber() + "/" + object_name;
    return PutFileObject(set.bucket, local_path, fd, key, config) ? kPushOk : kPushNotStored;
}

std::string FileUploader::GetFileUrl(const std::string& object_name) {
    std::string download_url;
    std::string path_prefix;
    {
        std::lock_guard<std::mutex> lock(credentials_mutex_);
        download_url = credentials_.download_url;
        path_prefix = credentials_.path_prefix;
    }
    return download_url + path_prefix + GetSerialNumber() + "/" + object_name;
}

bool FileUploader::PutFileObject(const std::string& bucket, const std::string& local_path, int fd,
                                 const std::string& object_key,
                                 const S3ClientConfiguration& config) {
    // A stream of its own over the caller's file, never the path again: what
    // the caller checked is what is sent. The duplicate shares the offset,
    // so the body is read from the start.
    std::unique_ptr<std::FILE, FileCloser> body;
    // A negative fd skips the duplication and ends in the read error below. Closing the stream
    // later closes just the duplicate, so the caller's descriptor stays open.
    const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
        body.reset(::fdopen(own, "rb"));
        if (!body) {
            ::close(own);
        }
    }
    if (!body || ::fseeko(body.get(), 0, SEEK_SET) != 0) {
        LOG_ERROR("{} [{}] Error unable to read file {}", local_path);
        return false;
    }
    const S3Outcome outcome = options_.transport->PutObject(config, bucket, object_key, body.get());
    if (!outcome.success) {
        LOG_ERROR("{} [{}] Error: putObject: {}", outcome.error_message);
        return false;
    }
    LOG_INFO("{} [{}] Added object {} to bucket {}", object_key, bucket);
    return true;
}
