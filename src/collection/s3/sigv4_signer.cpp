/*
 * Computes the signature of an HTTP request and the headers that carry it. Sign normalises the
 * headers, joins them with method, path, query and payload hash into a canonical request, hashes
 * that into the string to sign, and signs it with a key derived from the secret, date, region and
 * service. The caller hashes the body and encodes the path beforehand with the static helpers,
 * since both results are inputs to Sign. The signer itself is not changed by signing.
 */
#include "collection/s3/sigv4_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";
constexpr size_t kHashBlock = size_t{256} * 1024;

using Digest = std::array<unsigned char, 32>;

std::string Hex(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

// SHA-256 yields 32 bytes, exactly the size of Digest.
Digest Hmac(const std::string& key, const std::string& message) {
    Digest out{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size);
    return out;
}

// The explicit size matters: a digest may contain zero bytes, at which a plain C string would end.
Digest Hmac(const Digest& key, const std::string& message) {
    return Hmac(std::string(reinterpret_cast<const char*>(key.data()), key.size()), message);
}

// Converts ASCII letters only and ignores the locale, so header names sort and sign the same on
// every machine.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// Header values are trimmed and inner runs of blanks fold to one blank.
std::string TrimAll(const std::string& value) {
    std::string out;
    bool pending_blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Blanks before the first character leave this false and vanish; trailing ones stay
            // pending and are never written. " a \t b " becomes "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out.push_back(' ');
            pending_blank = false;
        }
        out.push_back(c);
    }
    return out;
}

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

SigV4Signer::SigV4Signer(SigV4Credentials credentials, std::string region, std::string service)
    : credentials_(std::move(credentials)),
      region_(std::move(region)),
      service_(std::move(service)) {}

SigV4Result SigV4Signer::Sign(const SigV4Request& request, std::time_t now) const {
    SigV4Result result;
    result.amz_date = FormatAmzDate(now);
    // The first eight characters are the day. Taking them from amz_date keeps the scope and the
    // x-amz-date header in agreement even when signing happens around midnight.
    const std::string date = result.amz_date.substr(0, 8);

    result.headers = request.headers;
    // Added before the canonical headers are built, so that the time and the session token are
    // covered by the signature.
    result.headers.emplace_back("x-amz-date", result.amz_date);
    if (!credentials_.session_token.empty()) {
        result.headers.emplace_back("x-amz-security-token", credentials_.session_token);
    }

    // Canonical headers: lower-case names in byte order, repeated names joined by ','.
    std::map<std::string, std::string> canonical;
    // Only the canonical copy is lower-cased and trimmed; result.headers keeps names and values as
    // given. The map provides the byte order, and signed_headers is filled from the same map so
    // both lists match.
    for (const auto& [name, value] : result.headers) {
        std::string& slot = canonical[Lower(name)];
        if (!slot.empty()) {
            slot += ',';
        }
        slot += TrimAll(value);
    }
    std::string canonical_headers;
    for (const auto& [name, value] : canonical) {
        canonical_headers += name;
        canonical_headers += ':';
        canonical_headers += value;
        canonical_headers += '\n';
        if (!result.signed_headers.empty()) {
            result.signed_headers += ';';
        }
        result.signed_headers += name;
    }

    // canonical_headers already ends with a newline, so the one added here produces the blank line
    // the format requires after the headers.
    result.canonical_request = request.method + '\n' + request.canonical_uri + '\n' +
                               request.canonical_query + '\n' + canonical_headers + '\n' +
                               result.signed_headers + '\n' + request.payload_sha256;

    const std::string scope = date + '/' + region_ + '/' + service_ + "/aws4_request";
    result.string_to_sign = std::string(kAlgorithm) + '\n' + result.amz_date + '\n' + scope + '\n' +
                            Sha256Hex(result.canonical_request);

    // Each step keys the next, which binds the signing key to one day, region and service. The
    // order has to match the order of the parts in the scope.
    const Digest k_date = Hmac("AWS4" + credentials_.secret_access_key, date);
    const Digest k_region = Hmac(k_date, region_);
    const Digest k_service = Hmac(k_region, service_);
    const Digest k_signing = Hmac(k_service, "aws4_request");
    const Digest signature = Hmac(k_signing, result.string_to_sign);
    result.signature = Hex(signature.data(), signature.size());

    result.authorization = std::string(kAlgorithm) + " Credential=" + credentials_.access_key_id +
                           '/' + scope + ", SignedHeaders=" + result.signed_headers +
                           ", Signature=" + result.signature;
    // Appended last because the signature cannot cover the header that contains it.
    result.headers.emplace_back("Authorization", result.authorization);
    return result;
}

std::string SigV4Signer::Sha256Hex(const std::string& data) {
    Digest out{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
    return Hex(out.data(), out.size());
}

bool SigV4Signer::Sha256HexOfStream(std::FILE* stream, std::string* hex) {
    if (!stream || !hex) {
        return false;
    }
    // Remembers where hashing starts. A stream that cannot report its position, such as a pipe, is
    // refused here before any byte is consumed.
    const long start = std::ftell(stream);
    if (start < 0) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return false;
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[kHashBlock]);
    size_t got = 0;
    while ((got = std::fread(block.get(), 1, kHashBlock, stream)) > 0) {
        if (EVP_DigestUpdate(ctx.get(), block.get(), got) != 1) {
            return false;
        }
    }
    // fread returns 0 both at the end and on an error; without this test the hash of a partly read
    // file would pass as valid.
    if (std::ferror(stream)) {
        return false;
    }
    Digest out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
        return false;
    }
    // Puts the stream back so the caller can send the bytes just hashed. *hex is set only after
    // this succeeds; the earlier failures inside or after the read loop leave the position moved.
    if (std::fseek(stream, start, SEEK_SET) != 0) {
        return false;
    }
    *hex = Hex(out.data(), out.size());
    return true;
}

std::string SigV4Signer::UriEncode(const std::string& text, bool keep_slash) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up give valid table indexes: the UTF-8 bytes C3 A9 become
    // "%C3%A9". A '%' becomes "%25", so text must be encoded only once.
    for (unsigned char c : text) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0f]);
        }
    }
    return out;
}

std::string SigV4Signer::FormatAmzDate(std::time_t now) {
    std::tm utc{};
    // The reentrant call fills a local struct, which keeps concurrent signing free of shared
    // state.
    gmtime_r(&now, &utc);
    char text[32] = {0};
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
    return text;
}
