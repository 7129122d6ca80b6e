// Device-data records made the way the factory makes them: the JSON text,
// for mode 1 encrypted by the openssl command line
// (enc -aes-256-cbc -pbkdf2 -iter 100000 -md sha256 -salt), masked byte by
// byte and placed after the 8-byte header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace provision {

using Bytes = std::vector<std::uint8_t>;

// The container exactly as `openssl enc` writes it ("Salted__", salt,
// ciphertext), unmasked.
Bytes OpensslEncrypt(const std::string& plaintext, const std::string& password);

Bytes Mask(Bytes bytes, std::uint8_t mask);

// A 1024-byte record: magic, mode, reserved 0, the little-endian length and
// the payload (cut at 1016 bytes; the rest zero).
Bytes Record(std::uint8_t mode, const Bytes& payload, std::uint16_t length_field);
Bytes PlainRecord(const std::string& json);  // text plus its NUL
Bytes EncryptedRecord(const std::string& json, const std::string& password, std::uint8_t mask);

// A partition image with `record` at 0x6800.
Bytes MiscImage(const Bytes& record, std::size_t size = 64 * 1024);

}  // namespace provision
