/*
 * Performs one signed S3 upload per call. PutObject measures and hashes the rest of the stream
 * through SignBody, which has SignPutObject resolve the endpoint and sign the headers; SendPut
 * then transfers the same bytes and turns the result into an S3Outcome. The stream position ties
 * the steps together, since hashing and sending must start at the same offset. Failures before the
 * transfer are reported with HTTP status 0, and later ones carry curl's error or the message from
 * S3's error document.
 */
#include "collection/s3/s3_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "collection/s3/s3_endpoint.h"
#include "transfer/curl_transfer.h"

namespace {

// Part of the SigV4 signing scope, so S3 rejects signatures made with another value.
constexpr char kService[] = "s3";
constexpr char kContentType[] = "binary/octet-stream";
// Fewer, larger reads and sends than curl's 64 KiB default keep a large upload
// level with the curl tool, for a small fixed cost in memory.
constexpr long kUploadBufferSize = 256L * 1024;
// Only the error document is kept from a response; S3's are far smaller.
constexpr size_t kMaxResponseBody = size_t{64} * 1024;

// Keeps the start of a response body, enough for S3's error document.
void KeepResponse(std::string* body, const char* data, size_t bytes) {
    // With 65000 bytes held, a 1000-byte chunk adds 536 and reaches the limit of 65536; later
    // chunks are dropped. The test also keeps the subtraction from wrapping below zero.
    if (body->size() < kMaxResponseBody) {
        body->append(data, std::min(bytes, kMaxResponseBody - body->size()));
    }
}

// Decodes in a single pass, so text produced by one replacement is not decoded again: "&amp;lt;"
// becomes "&lt;", not "<". Entities outside the table, numeric ones included, are copied
// unchanged.
std::string XmlUnescape(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                const std::string e(entity);
                if (text.compare(i, e.size(), e) == 0) {
                    out.push_back(c);
                    i += e.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// The <Message> of an S3 error document, or "" when there is none.
std::string ErrorDocumentMessage(const std::string& body) {
    const std::string open = "<Message>";
    const auto start = body.find(open);
    if (start == std::string::npos) {
        return "";
    }
    // A document cut off by the size limit may lack the closing tag; it then counts as having no
    // message. For "<Message>Denied</Message>" start is 0 and end is 15, so 6 characters are taken
    // from offset 9.
    const auto end = body.find("</Message>", start + open.size());
    if (end == std::string::npos) {
        return "";
    }
    return XmlUnescape(body.substr(start + open.size(), end - start - open.size()));
}

S3Outcome Failure(std::string message, long status = 0) {
    S3Outcome outcome;
    outcome.http_status = status;
    outcome.error_message = std::move(message);
    return outcome;
}

// The request headers of a signed request.
std::vector<std::string> HeaderLines(const HeaderList& headers) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) {
        // The comparison is case-sensitive and relies on the spelling SignPutObject uses. The
        // length is still covered by the signature, so the upload length must equal the signed
        // value.
        if (name == "Content-Length") {
            continue;  // sent from the upload length, same value
        }
        lines.push_back(name + ": " + value);
    }
    return lines;
}

// The outcome of a finished transfer: its HTTP status, and S3's error
// message (or the status) when it is not a success.
S3Outcome Outcome(const transfer::Result& sent, const std::string& response) {
    const long status = sent.http_status;
    // Checked before the status, because a transfer that broke off can already hold an HTTP
    // status, even a 2xx one.
    if (!sent.done()) {
        return Failure("curlCode: " + std::to_string(sent.code) + ", " + sent.error, status);
    }
    // Redirects count as failures too. A 403 without a readable message is reported as "HTTP
    // status 403".
    if (status < 200 || status >= 300) {
        std::string message = ErrorDocumentMessage(response);
        if (message.empty()) {
            message = "HTTP status " + std::to_string(status);
        }
        return Failure(message, status);
    }
    S3Outcome outcome;
    outcome.success = true;
    outcome.http_status = status;
    return outcome;
}

// Sends the signed PUT with `length` bytes of `body` as its payload.
S3Outcome SendPut(const S3SignedRequest& signed_request, std::FILE* body, std::uint64_t length,
                  const S3ClientConfiguration& config, Clock& clock) {
    std::string response;
    transfer::Request request;
    request.url = signed_request.url;
    request.headers = HeaderLines(signed_request.signature.headers);
    request.upload = body;
    request.upload_length = length;
    request.upload_buffer_bytes = kUploadBufferSize;
    request.connect_timeout_ms = config.connect_timeout_ms;
    // Whole seconds, rounded down but at least one: 3000 ms gives 3, 2999 gives 2, and 500 gives 1
    // instead of 0.
    request.stall_seconds = std::max(1L, config.request_timeout_ms / 1000);
    request.on_body = [&response](const char* data, size_t size) {
        KeepResponse(&response, data, size);
        // Returns true even when KeepResponse dropped the bytes, so a long response is not refused
        // for its size.
        return true;
    };
    // The response is passed by reference and Perform fills it before Outcome's body runs, so the
    // error document is there to be read.
    return Outcome(transfer::Perform(request, clock), response);
}

}  // namespace

S3Client::S3Client(S3ClientConfiguration config, const EnvLookup& env, Clock& clock)
    : config_(std::move(config)), env_(env), clock_(clock) {}

bool S3Client::SignPutObject(const std::string& bucket, const std::string& key,
                             const std::string& payload_sha256, std::uint64_t content_length,
                             std::time_t now, S3SignedRequest* out, std::string* error) const {
    S3Endpoint endpoint;
    if (!S3Endpoint::Resolve(config_, bucket, env_, &endpoint, error)) {
        return false;
    }
    SigV4Request request;
    request.method = "PUT";
    // The signed path and the URL come from the same endpoint and key. They must stay in step, as
    // does the Host header, because S3 recomputes the signature from the request it receives.
    request.canonical_uri = endpoint.CanonicalUri(key);
    request.headers = {{"Content-Length", std::to_string(content_length)},
                       {"Content-Type", kContentType},
                       {"Host", endpoint.host()},
                       {"x-amz-content-sha256", payload_sha256}};
    request.payload_sha256 = payload_sha256;
    out->url = endpoint.Url(key);
    out->signature = SigV4Signer(config_.credentials, config_.region, kService).Sign(request, now);
    return true;
}

bool S3Client::SignBody(const std::string& bucket, const std::string& key, std::FILE* body,
                        S3SignedRequest* out, std::uint64_t* length, std::string* error) const {
    struct stat info {};
    const off_t start = ftello(body);
    // A position past the end is refused here, since the unsigned subtraction below would wrap to
    // a huge length. A 1000-byte file at position 200 gives 800.
    if (start < 0 || fstat(fileno(body), &info) != 0 || info.st_size < start) {
        *error = "cannot determine the size of the body";
        return false;
    }
    *length = static_cast<std::uint64_t>(info.st_size - start);
    std::string payload_sha256;
    // The upload starts from the stream's current position, so hashing has to put it back. The
    // file must not change between these steps, as the signature fixes both hash and length.
    if (!SigV4Signer::Sha256HexOfStream(body, &payload_sha256)) {
        *error = "cannot read the body";
        return false;
    }
    // Signing needs wall-clock time, because S3 refuses requests dated too far from its own clock.
    return SignPutObject(bucket, key, payload_sha256, *length,
                         static_cast<std::time_t>(clock_.WallSeconds()), out, error);
}

S3Outcome S3Client::PutObject(const std::string& bucket, const std::string& key,
                              std::FILE* body) const {
    // Tested first, so a whole file is not hashed for a request that cannot be signed. The session
    // token may be empty, as it is for long-term keys.
    if (config_.credentials.access_key_id.empty() ||
        config_.credentials.secret_access_key.empty()) {
        return Failure("no credentials");
    }
    S3SignedRequest signed_request;
    std::uint64_t length = 0;
    std::string error;
    if (!SignBody(bucket, key, body, &signed_request, &length, &error)) {
        return Failure(error);
    }
    return SendPut(signed_request, body, length, config_, clock_);
}

namespace {
class CurlS3Transport final : public S3Transport {
public:
    S3Outcome PutObject(const S3ClientConfiguration& config, const std::string& bucket,
                        const std::string& key, std::FILE* body) override {
        return S3Client(config).PutObject(bucket, key, body);
    }
};
}  // namespace

// A function-local static is initialised once even under concurrent first calls and lasts until
// program exit, so the pointer FileUploaderOptions takes by default stays valid.
S3Transport& DefaultS3Transport() {
    static CurlS3Transport transport;
    return transport;
}
