// AWS Signature Version 4 for the S3 upload.
//
// Pure: signs a request description with the time it is given and touches no
// global state, so any thread may call it and tests can pin the time. This
// file pair is the only place of the collection module that uses OpenSSL.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigV4Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty: none is sent
};

// What gets signed. The caller has already URI-encoded the path and put the
// query in canonical form; the signer adds x-amz-date (and the security token
// when there is one) itself.
struct SigV4Request {
    std::string method;
    std::string canonical_uri;
    std::string canonical_query;
    HeaderList headers;          // every header to sign, "host" included
    std::string payload_sha256;  // lower-case hex
};

struct SigV4Result {
    std::string amz_date;  // yyyymmddThhmmssZ
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers;
    std::string signature;
    std::string authorization;
    HeaderList headers;  // the request's headers plus the ones the signer added
};

class SigV4Signer {
public:
    SigV4Signer(SigV4Credentials credentials, std::string region, std::string service);

    SigV4Result Sign(const SigV4Request& request, std::time_t now) const;

    static std::string Sha256Hex(const std::string& data);
    // Hashes the rest of the stream in small blocks and rewinds it to where it
    // was; false on a read error.
    static bool Sha256HexOfStream(std::FILE* stream, std::string* hex);
    // RFC 3986 encoding: unreserved characters stay, everything else becomes
    // %XX (upper case); '/' stays when keep_slash is set (S3 object paths).
    static std::string UriEncode(const std::string& text, bool keep_slash);
    static std::string FormatAmzDate(std::time_t now);

private:
    SigV4Credentials credentials_;
    std::string region_;
    std::string service_;
};
