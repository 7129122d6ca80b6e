// The device-data block: a 1024-byte record at offset 0x6800 of the misc
// partition holding one JSON object of identity strings ("SerialNumber",
// "ProductCode", ...), stored plain (mode 0) or as a masked, PBKDF2-keyed
// AES-256-CBC container in the layout of `openssl enc -pbkdf2 -salt` (mode 1).
//
// Plain functions without shared state: every call reads the record again and
// works on buffers of its own, so any thread may call them at once (the
// partition access serialises what it must). They write no log lines; every
// failure is a status.
//
// Edge cases and why they go this way:
// - A value that does not fit the caller's buffer with its NUL is refused
//   (kDevinfoValueTooLong); nothing is cut and nothing is written.
// - A mode-1 payload length beyond the 1016-byte payload area is refused
//   (kDevinfoPayloadTooLong) before anything is decrypted.
// - A mode-0 payload without a NUL inside the payload area is an unterminated
//   text and fails like unparsable JSON (kDevinfoBadJson).
// - Without a configured password an encrypted record cannot be keyed:
//   kDevinfoKeyDerivationFailed.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr int kDevinfoRecordOffset = 0x6800;
inline constexpr int kDevinfoRecordSize = 1024;
inline constexpr int kDevinfoHeaderSize = 8;
inline constexpr int kDevinfoPayloadSize = kDevinfoRecordSize - kDevinfoHeaderSize;
inline constexpr std::size_t kDevinfoValueSize = 32;  // every caller's buffer

// Status values; callers only tell 0 from the rest.
inline constexpr int kDevinfoOk = 0;
inline constexpr int kDevinfoMissingArgument = -1;
inline constexpr int kDevinfoReadFailed = -2;
inline constexpr int kDevinfoBadMagic = -4;
inline constexpr int kDevinfoBadJson = -5;
inline constexpr int kDevinfoNoSuchKey = -6;
inline constexpr int kDevinfoNotString = -7;
inline constexpr int kDevinfoBadMode = -8;
inline constexpr int kDevinfoValueTooLong = -9;
inline constexpr int kDevinfoPayloadTooLong = -10;
inline constexpr int kDevinfoContainerTooShort = -100;
inline constexpr int kDevinfoBadContainer = -101;
inline constexpr int kDevinfoKeyDerivationFailed = -102;
inline constexpr int kDevinfoNoCipherContext = -103;
inline constexpr int kDevinfoDecryptInitFailed = -104;
inline constexpr int kDevinfoDecryptFailed = -105;
inline constexpr int kDevinfoFinalBlockFailed = -106;

inline constexpr int kDevinfoPbkdf2Iterations = 100000;

// Password and payload mask the record was provisioned with. The iteration
// count is fixed by the container format; only the fuzzer lowers it, to keep
// its inputs fast.
struct DevinfoSecret {
    std::string_view password;
    unsigned char mask = 0;
    int iterations = kDevinfoPbkdf2Iterations;
};

// The build's deployment settings.
DevinfoSecret devinfo_build_secret();

// Reads `key` into `out` (a NUL-terminated string of at most out_size - 1
// characters); a failed attempt is retried once. 0 on success.
int devinfo_get_item(const char* key, char* out, std::size_t out_size = kDevinfoValueSize);

// One attempt: read, check, decrypt, parse, look up, copy.
int devinfo_read_item(const char* key, char* out, std::size_t out_size = kDevinfoValueSize);

// Removes the mask from `length` container bytes in place and decrypts them
// into `out`, which must hold at least `length` bytes (-1 otherwise). On 0,
// *out_length is the plaintext length.
int devinfo_decrypt(unsigned char* buffer, int length, unsigned char* out, std::size_t out_capacity,
                    int* out_length);
int devinfo_decrypt_with(const DevinfoSecret& secret, unsigned char* buffer, int length,
                         unsigned char* out, std::size_t out_capacity, int* out_length);

// Everything after the partition read, on a 1024-byte record (modified in
// place when it is decrypted).
int devinfo_parse_record(const DevinfoSecret& secret, unsigned char* record, const char* key,
                         char* out, std::size_t out_size);
