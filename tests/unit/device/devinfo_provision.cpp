/*
 * Turns JSON text into fixed-size record bytes and places a record inside a larger image.
 * PlainRecord and EncryptedRecord both finish in Record, which writes the header. EncryptedRecord
 * first passes the text through OpensslEncrypt, which runs the external tool on files in a
 * temporary directory, and then through Mask.
 */
#include "unit/device/devinfo_provision.h"

#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

#include "support/temp_dir.h"

namespace provision {

Bytes OpensslEncrypt(const std::string& plaintext, const std::string& password) {
    testsupport::TempDir dir;
    const std::string in = dir / "plain.json";
    const std::string out = dir / "container.bin";
    const std::string pass = dir / "pass";
    testsupport::WriteFile(in, plaintext);
    // openssl takes the first line of a file: source as the password, so the newline ends it and
    // is not part of it.
    testsupport::WriteFile(pass, password + "\n");
    const std::string command =
        "openssl enc -aes-256-cbc -pbkdf2 -iter 100000 -md sha256 -salt -in '" + in + "' -out '" +
        out + "' -pass file:'" + pass + "'";
    const int status = std::system(command.c_str());
    // A missing openssl is caught here too, because the shell then exits with 127.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("openssl enc failed: " + command);
    }
    const std::string container = testsupport::ReadFile(out);
    return Bytes(container.begin(), container.end());
}

Bytes Mask(Bytes bytes, std::uint8_t mask) {
    for (auto& b : bytes) {
        b ^= mask;
    }
    return bytes;
}

Bytes Record(std::uint8_t mode, const Bytes& payload, std::uint16_t length_field) {
    Bytes record(1024, 0);
    record[0] = 0x65;
    record[1] = 0x1E;
    record[2] = 0x8A;
    record[3] = 0xBD;
    record[4] = mode;
    // Low byte first: a length of 0x0130 is stored as 0x30, 0x01.
    record[6] = static_cast<std::uint8_t>(length_field & 0xFF);
    record[7] = static_cast<std::uint8_t>(length_field >> 8);
    for (std::size_t i = 0; i < payload.size() && 8 + i < record.size(); ++i) {
        record[8 + i] = payload[i];
    }
    return record;
}

Bytes PlainRecord(const std::string& json) {
    Bytes text(json.begin(), json.end());
    text.push_back(0);
    return Record(0, text, 0);
}

Bytes EncryptedRecord(const std::string& json, const std::string& password, std::uint8_t mask) {
    const Bytes container = Mask(OpensslEncrypt(json, password), mask);
    return Record(1, container, static_cast<std::uint16_t>(container.size()));
}

// `size` must be at least 0x6800 plus the record's size, so 0x6C00 for a 1024-byte record.
Bytes MiscImage(const Bytes& record, std::size_t size) {
    Bytes image(size, 0);
    for (std::size_t i = 0; i < record.size(); ++i) {
        image[0x6800 + i] = record[i];
    }
    return image;
}

}  // namespace provision
