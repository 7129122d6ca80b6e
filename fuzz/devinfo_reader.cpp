// Device-data reader: arbitrary records through the check, decrypt, parse and
// copy path, with a fixed password and mask of the fuzzer's own.
//
// The key derivation runs one PBKDF2 iteration instead of 100000: the count
// changes nothing in the code paths and keeps the fuzzer fast.
//
// Input: byte 0 picks the key and the output buffer size, byte 1 the kind
// of input, the rest is either
// - a record (cut or zero-padded to 1024 bytes), or
// - a plaintext that the harness encrypts the factory way (PBKDF2 key with a
//   fixed salt, AES-256-CBC, mask) into a mode-1 record, so that the JSON
//   parser is reached through the decryption path too.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/identity/devinfo_block.h"

namespace {

const std::string kPassword = "fuzz-only-password-" + std::string(109, 'f');  // 128 characters
constexpr unsigned char kMask = 0x3C;
constexpr int kIterations = 1;
constexpr unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const char* const kKeys[] = {"SerialNumber", "ProductCode", "serialnumber", ""};

struct KeyIv {
    std::array<unsigned char, 48> bytes{};
    KeyIv() {
        PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), kSalt,
                          sizeof(kSalt), kIterations, EVP_sha256(), static_cast<int>(bytes.size()),
                          bytes.data());
    }
};

// A mode-1 record holding `plain`, or an empty vector when it does not fit.
std::vector<unsigned char> EncryptedRecord(const std::uint8_t* plain, std::size_t size) {
    static const KeyIv key_iv;
    std::vector<unsigned char> container(16 + size + 16);
    std::memcpy(container.data(), "Salted__", 8);
    std::memcpy(container.data() + 8, kSalt, 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    const bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_iv.bytes.data(),
                           key_iv.bytes.data() + 32) == 1 &&
        EVP_EncryptUpdate(ctx, container.data() + 16, &n, plain, static_cast<int>(size)) == 1 &&
        EVP_EncryptFinal_ex(ctx, container.data() + 16 + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    container.resize(ok ? 16 + static_cast<std::size_t>(n + m) : 0);
    if (container.empty() || container.size() > static_cast<std::size_t>(kDevinfoPayloadSize)) {
        return {};
    }
    std::vector<unsigned char> record(kDevinfoRecordSize, 0);
    const unsigned char header[8] = {0x65,
                                     0x1E,
                                     0x8A,
                                     0xBD,
                                     1,
                                     0,
                                     static_cast<unsigned char>(container.size() & 0xFF),
                                     static_cast<unsigned char>(container.size() >> 8)};
    std::memcpy(record.data(), header, sizeof(header));
    for (std::size_t i = 0; i < container.size(); ++i) {
        record[8 + i] = container[i] ^ kMask;
    }
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const char* key = kKeys[data[0] & 0x03];
    const std::size_t out_size = 1 + (data[0] >> 2);  // 1..64
    const bool encrypt = data[1] & 0x01;
    data += 2;
    size -= 2;

    std::vector<unsigned char> record;
    if (encrypt) {
        record = EncryptedRecord(data, size);
        if (record.empty()) {
            return 0;
        }
    } else {
        record.assign(kDevinfoRecordSize, 0);
        std::copy_n(data, std::min<std::size_t>(size, record.size()), record.begin());
    }
    // Exactly the sizes the reader is given, so ASan sees any step past them.
    auto* exact_record = static_cast<unsigned char*>(std::malloc(record.size()));
    auto* out = static_cast<char*>(std::malloc(out_size));
    std::memcpy(exact_record, record.data(), record.size());
    std::memset(out, 0, out_size);

    const DevinfoSecret secret{kPassword, kMask, kIterations};
    const int status = devinfo_parse_record(secret, exact_record, key, out, out_size);
    if (status == kDevinfoOk && strnlen(out, out_size) == out_size) {
        std::abort();  // a value without its terminator inside the buffer
    }
    std::free(out);
    std::free(exact_record);
    return 0;
}
