/*
 * Fetches one named string from a JSON record kept in a raw partition. devinfo_get_item reads
 * through devinfo_read_item, which loads the record and hands it to devinfo_parse_record; that
 * checks the magic and, by the mode byte, takes the payload as plain text or decrypts it first.
 * LookUp then copies the value out. Decryption works in place and changes the record, so each
 * attempt starts from a freshly read copy. Failures come back as distinct status codes.
 */
#include "device/identity/devinfo_block.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "device/identity/devinfo_config.h"
#include "device/identity/misc_partition.h"

namespace {

constexpr unsigned char kMagic[4] = {0x65, 0x1E, 0x8A, 0xBD};
constexpr char kSaltedHeader[] = "Salted__";
// One less than the array, whose closing zero is not part of the stored header.
constexpr int kSaltedHeaderSize = 8;
constexpr int kSaltSize = 8;
constexpr int kContainerHeaderSize = kSaltedHeaderSize + kSaltSize;
constexpr int kKeySize = 32;
constexpr int kIvSize = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct JsonFree {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// Copies the string into out with its terminator, and leaves out untouched on failure. The copy is
// needed because the item belongs to the tree, which is freed on return.
int LookUp(const char* text, std::size_t text_length, const char* key, char* out,
           std::size_t out_size) {
    std::unique_ptr<cJSON, JsonFree> root(cJSON_ParseWithLength(text, text_length));
    if (!root) {
        return kDevinfoBadJson;
    }
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    if (!item) {
        return kDevinfoNoSuchKey;
    }
    if (!cJSON_IsString(item) || !item->valuestring) {
        return kDevinfoNotString;
    }
    const std::size_t length = std::strlen(item->valuestring);
    // Equality is refused too, as the terminator needs a byte: a 32-byte buffer takes at most 31
    // characters.
    if (length >= out_size) {
        return kDevinfoValueTooLong;
    }
    std::memcpy(out, item->valuestring, length + 1);
    return kDevinfoOk;
}

}  // namespace

// The single source of the built-in secret, used by both devinfo_decrypt and devinfo_read_item;
// the functions that take a secret work with other values as well.
DevinfoSecret devinfo_build_secret() {
    return DevinfoSecret{devinfo_config::kPassword, devinfo_config::kMask,
                         kDevinfoPbkdf2Iterations};
}

// Undoes the mask, checks the salted header, derives key and IV, and decrypts what follows. The
// buffer is modified even when a later step fails, and a second call on it would put the mask
// back. *out_length is set only on success, while out may hold partial plaintext after a failure.
int devinfo_decrypt_with(const DevinfoSecret& secret, unsigned char* buffer, int length,
                         unsigned char* out, std::size_t out_capacity, int* out_length) {
    if (!buffer || !out || !out_length) {
        return kDevinfoMissingArgument;
    }
    if (length <= 0) {
        return kDevinfoBadContainer;
    }
    // CBC decryption may write up to one block beyond the plaintext.
    if (out_capacity < static_cast<std::size_t>(length)) {
        return kDevinfoMissingArgument;
    }
    for (int i = 0; i < length; ++i) {
        // The mask covers the header too, so the comparison below works only after this loop.
        buffer[i] ^= secret.mask;
    }
    if (length <= kSaltedHeaderSize || std::memcmp(buffer, kSaltedHeader, kSaltedHeaderSize) != 0) {
        return kDevinfoBadContainer;
    }
    // With a matching header, lengths 9 to 15 end here because the 8-byte salt is incomplete.
    if (length < kContainerHeaderSize) {
        return kDevinfoContainerTooShort;
    }

    // One derivation yields 48 bytes: the first 32 are the AES-256 key, the last 16 the IV.
    std::array<unsigned char, kKeySize + kIvSize> key_iv{};
    if (secret.password.empty() ||
        PKCS5_PBKDF2_HMAC(secret.password.data(), static_cast<int>(secret.password.size()),
                          buffer + kSaltedHeaderSize, kSaltSize, secret.iterations, EVP_sha256(),
                          static_cast<int>(key_iv.size()), key_iv.data()) != 1) {
        return kDevinfoKeyDerivationFailed;
    }

    // From here on failures set a status instead of returning, so that the key material is wiped
    // on each of these paths.
    int status = kDevinfoOk;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    if (!ctx) {
        status = kDevinfoNoCipherContext;
    } else if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_iv.data(),
                                  key_iv.data() + kKeySize) != 1) {
        status = kDevinfoDecryptInitFailed;
    } else if (EVP_DecryptUpdate(ctx.get(), out, &written, buffer + kContainerHeaderSize,
                                 length - kContainerHeaderSize) != 1) {
        // The final step checks the padding, so a wrong password usually shows up here and not in
        // the update before it.
        status = kDevinfoDecryptFailed;
    } else if (EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        status = kDevinfoFinalBlockFailed;
    } else {
        *out_length = written + final_written;
    }
    // Unlike a memset of a buffer about to go out of scope, this call is not optimised away.
    OPENSSL_cleanse(key_iv.data(), key_iv.size());
    return status;
}

int devinfo_decrypt(unsigned char* buffer, int length, unsigned char* out, std::size_t out_capacity,
                    int* out_length) {
    return devinfo_decrypt_with(devinfo_build_secret(), buffer, length, out, out_capacity,
                                out_length);
}

// The record has to span the header and the full payload area and be writable, since mode 1
// decrypts it in place.
int devinfo_parse_record(const DevinfoSecret& secret, unsigned char* record, const char* key,
                         char* out, std::size_t out_size) {
    if (!record || !key || !out || out_size == 0) {
        return kDevinfoMissingArgument;
    }
    if (std::memcmp(record, kMagic, sizeof(kMagic)) != 0) {
        return kDevinfoBadMagic;
    }
    unsigned char* payload = record + kDevinfoHeaderSize;
    switch (record[4]) {
        case 0: {
            const auto* text = reinterpret_cast<const char*>(payload);
            // The search stops at the end of the payload, so text without a terminator cannot lead
            // the parser past the record.
            const std::size_t length = strnlen(text, kDevinfoPayloadSize);
            if (length == kDevinfoPayloadSize) {
                return kDevinfoBadJson;  // no terminator inside the record
            }
            return LookUp(text, length, key, out, out_size);
        }
        case 1: {
            // Little-endian length: bytes 0x34 and 0x01 give 0x0134, or 308. It is checked before
            // decryption because the unmasking writes to that many bytes; a length of 0 is turned
            // down by devinfo_decrypt_with.
            const int length = record[6] | (record[7] << 8);
            if (length > kDevinfoPayloadSize) {
                return kDevinfoPayloadTooLong;
            }
            std::array<unsigned char, kDevinfoPayloadSize> plain{};
            int plain_length = 0;
            int status = devinfo_decrypt_with(secret, payload, length, plain.data(), plain.size(),
                                              &plain_length);
            if (status == kDevinfoOk) {
                // The plaintext is at most payload - 16 bytes, so a zero follows it.
                const auto* text = reinterpret_cast<const char*>(plain.data());
                status = LookUp(text, strnlen(text, plain.size()), key, out, out_size);
            }
            // Reached whether decryption and lookup succeed or not, so the other items of the
            // record do not stay on the stack.
            OPENSSL_cleanse(plain.data(), plain.size());
            return status;
        }
        default:
            return kDevinfoBadMode;
    }
}

int devinfo_read_item(const char* key, char* out, std::size_t out_size) {
    if (!key || !out || out_size == 0) {
        return kDevinfoMissingArgument;
    }
    std::array<unsigned char, kDevinfoRecordSize> record{};
    if (misc_read_bytes(record.data(), kDevinfoRecordOffset, kDevinfoRecordSize) != 0) {
        return kDevinfoReadFailed;
    }
    return devinfo_parse_record(devinfo_build_secret(), record.data(), key, out, out_size);
}

int devinfo_get_item(const char* key, char* out, std::size_t out_size) {
    const int status = devinfo_read_item(key, out, out_size);
    if (status == kDevinfoOk) {
        return status;
    }
    // Any failure is retried once with a new read of the partition, a missing key included; the
    // caller sees the status of the second attempt.
    return devinfo_read_item(key, out, out_size);
}
