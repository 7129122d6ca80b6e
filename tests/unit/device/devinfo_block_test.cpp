// The device-data block: records provisioned the factory way (openssl enc,
// mask, header), read through every status of the reader.
#include "device/identity/devinfo_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/device/devinfo_provision.h"
#include "unit/device/fake_mtd_ops.h"
#include "unit/device/misc_board.h"

using provision::Bytes;

namespace {

// Throw-away values of these tests only.
const std::string kPassword =
    "T3stOnlyPassw0rd-not-a-board-value-" + std::string(93, 'x');  // 128 characters
constexpr std::uint8_t kMask = 0xC3;
const DevinfoSecret kSecret{kPassword, kMask};

// Besides the two items that are read, the text holds a nested object and a number, so lookups
// have to get past members of other types.
constexpr char kIdentity[] =
    R"({"SerialNumber":"SN-0001","ProductCode":"PC-42","Device":{"Model":"x"},"Count":7})";

// The value is empty unless the status is 0, so that a failed read compares equal to "" in the
// tables.
struct Result {
    int status;
    std::string value;
};

// The record is taken by value, so a call cannot change the one that later cases share.
Result Parse(Bytes record, const char* key, std::size_t out_size = kDevinfoValueSize,
             const DevinfoSecret& secret = kSecret) {
    std::vector<char> out(out_size, '\0');
    const int status = devinfo_parse_record(secret, record.data(), key, out.data(), out.size());
    return {status, status == 0 ? std::string(out.data()) : std::string()};
}

// Copies the characters without a terminating NUL.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(DevinfoRecord, StatusForEveryKindOfRecord) {
    // 35 characters of text and 93 times x make 128. The check catches an edit of the text that
    // forgets the count.
    ASSERT_EQ(kPassword.size(), 128u);
    const Bytes plain = provision::PlainRecord(kIdentity);
    const Bytes encrypted = provision::EncryptedRecord(kIdentity, kPassword, kMask);
    Bytes bad_magic = plain;
    // Byte 3 still belongs to the magic, and byte 4 holds the mode, where 0 is plain and 1 is
    // encrypted. Changing one byte of a good record leaves the header as the sole reason for the
    // refusal.
    bad_magic[3] = 0xBC;
    Bytes mode2 = plain;
    mode2[4] = 2;
    // The masked container without a record header, so that the cases below can pair it with a
    // length field that does not fit.
    const Bytes container = provision::Mask(provision::OpensslEncrypt(kIdentity, kPassword), kMask);
    // 1016 bytes fill the payload area completely, leaving no room for a NUL. A reader that
    // trusted the text to end would run past the record.
    Bytes no_nul(1016, '{');

    // A value needs room for its NUL: 31 characters are the most that a buffer of
    // kDevinfoValueSize takes, and 32 are refused rather than cut.
    const std::string long31(31, 'L');
    const std::string long32(32, 'L');

    struct Case {
        const char* name;
        Bytes record;
        const char* key;
        int status;
        std::string value;
    };
    // The length cases walk through the checks of an encrypted payload. The container starts with
    // "Salted__" and eight bytes of salt: at length 10 the header is there but the salt is
    // incomplete, at length 8 nothing follows the header, and 1017 is one more than the payload
    // area holds. Cutting five bytes off leaves a partial cipher block, which is noticed only at
    // the final step.
    const std::vector<Case> cases = {
        {"plain serial", plain, "SerialNumber", 0, "SN-0001"},
        {"plain product", plain, "ProductCode", 0, "PC-42"},
        {"encrypted serial", encrypted, "SerialNumber", 0, "SN-0001"},
        {"encrypted product", encrypted, "ProductCode", 0, "PC-42"},
        {"lower-case key", plain, "serialnumber", kDevinfoNoSuchKey, ""},
        {"lower-case key, encrypted", encrypted, "serialnumber", kDevinfoNoSuchKey, ""},
        {"nested only", provision::PlainRecord(R"({"Device":{"SerialNumber":"SN"}})"),
         "SerialNumber", kDevinfoNoSuchKey, ""},
        {"number value", provision::PlainRecord(R"({"SerialNumber":12345})"), "SerialNumber",
         kDevinfoNotString, ""},
        {"null value", provision::PlainRecord(R"({"SerialNumber":null})"), "SerialNumber",
         kDevinfoNotString, ""},
        {"not JSON", provision::PlainRecord("SerialNumber=SN"), "SerialNumber", kDevinfoBadJson,
         ""},
        {"empty text", provision::PlainRecord(""), "SerialNumber", kDevinfoBadJson, ""},
        {"no NUL in the payload", provision::Record(0, no_nul, 0), "SerialNumber", kDevinfoBadJson,
         ""},
        {"wrong magic", bad_magic, "SerialNumber", kDevinfoBadMagic, ""},
        {"mode 2", mode2, "SerialNumber", kDevinfoBadMode, ""},
        {"31 characters fit", provision::PlainRecord(R"({"SerialNumber":")" + long31 + "\"}"),
         "SerialNumber", 0, long31},
        {"32 characters refused", provision::PlainRecord(R"({"SerialNumber":")" + long32 + "\"}"),
         "SerialNumber", kDevinfoValueTooLong, ""},
        {"32 characters refused, encrypted",
         provision::EncryptedRecord(R"({"SerialNumber":")" + long32 + "\"}", kPassword, kMask),
         "SerialNumber", kDevinfoValueTooLong, ""},
        {"length 10 after Salted__",
         provision::Record(1, provision::Mask(Text("Salted__ab"), kMask), 10), "SerialNumber",
         kDevinfoContainerTooShort, ""},
        {"length 10 without header",
         provision::Record(1, provision::Mask(Text("Salt3d__ab"), kMask), 10), "SerialNumber",
         kDevinfoBadContainer, ""},
        {"length 8", provision::Record(1, provision::Mask(Text("Salted__"), kMask), 8),
         "SerialNumber", kDevinfoBadContainer, ""},
        {"length 0", provision::Record(1, container, 0), "SerialNumber", kDevinfoBadContainer, ""},
        {"length beyond the payload area", provision::Record(1, container, 1017), "SerialNumber",
         kDevinfoPayloadTooLong, ""},
        {"length 65535", provision::Record(1, container, 0xFFFF), "SerialNumber",
         kDevinfoPayloadTooLong, ""},
        {"ciphertext cut short",
         provision::Record(1, container, static_cast<std::uint16_t>(container.size() - 5)),
         "SerialNumber", kDevinfoFinalBlockFailed, ""},
    };
    for (const auto& c : cases) {
        const Result r = Parse(c.record, c.key);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
    }
}

// A wrong password almost always fails the padding check; in the rare case it
// passes, the garbled text does not parse. A wrong mask spoils the header.
TEST(DevinfoRecord, WrongSecretDoesNotDecrypt) {
    const Bytes encrypted = provision::EncryptedRecord(kIdentity, kPassword, kMask);
    // Also 128 characters long, so the content differs and not the length.
    const std::string other_password = std::string(127, 'y') + "z";
    // The salt is random, so which of the two failures occurs can vary from run to run; both are
    // accepted, but success is not.
    const int status =
        Parse(encrypted, "SerialNumber", kDevinfoValueSize, {other_password, kMask}).status;
    EXPECT_TRUE(status == kDevinfoFinalBlockFailed || status == kDevinfoBadJson) << status;
    EXPECT_EQ(Parse(encrypted, "SerialNumber", kDevinfoValueSize, {kPassword, kMask ^ 0x01}).status,
              kDevinfoBadContainer);
    // Without a configured password nothing is derived.
    EXPECT_EQ(Parse(encrypted, "SerialNumber", kDevinfoValueSize, {"", kMask}).status,
              kDevinfoKeyDerivationFailed);
}

TEST(DevinfoDecrypt, GivesThePlaintextAndRefusesUnusableBuffers) {
    Bytes container = provision::Mask(provision::OpensslEncrypt(kIdentity, kPassword), kMask);
    // The output must be as large as the container although the plaintext is shorter: below, one
    // byte less is refused before decryption starts.
    std::vector<unsigned char> out(container.size(), 0);
    int out_length = -1;
    // The length is signed, which is why a negative one such as -3 has to be refused explicitly.
    const int length = static_cast<int>(container.size());

    EXPECT_EQ(devinfo_decrypt_with(kSecret, nullptr, length, out.data(), out.size(), &out_length),
              kDevinfoMissingArgument);
    EXPECT_EQ(
        devinfo_decrypt_with(kSecret, container.data(), length, out.data(), out.size(), nullptr),
        kDevinfoMissingArgument);
    EXPECT_EQ(
        devinfo_decrypt_with(kSecret, container.data(), -3, out.data(), out.size(), &out_length),
        kDevinfoBadContainer);
    EXPECT_EQ(devinfo_decrypt_with(kSecret, container.data(), length, out.data(), out.size() - 1,
                                   &out_length),
              kDevinfoMissingArgument);

    ASSERT_EQ(devinfo_decrypt_with(kSecret, container.data(), length, out.data(), out.size(),
                                   &out_length),
              0);
    // The text is built from the reported length, since the output is not taken to end in a NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()),
                          static_cast<std::size_t>(out_length)),
              kIdentity);
}

TEST(DevinfoGetItem, ReadsTheRecordFromTheMiscPartition) {
    MiscBoard board;
    // The storage medium named on the kernel command line selects how the partition is read: emmc
    // here, mtd in the next test.
    board.Cmdline("storagemedia=emmc\n");
    // devinfo_get_item takes no secret as an argument, so the record has to be encrypted with the
    // one built into the program instead of kSecret.
    const DevinfoSecret build = devinfo_build_secret();
    board.Image(provision::MiscImage(
        provision::EncryptedRecord(kIdentity, std::string(build.password), build.mask)));

    // No size is passed along either; the caller has to provide kDevinfoValueSize bytes.
    char out[kDevinfoValueSize] = {};
    ASSERT_EQ(devinfo_get_item("SerialNumber", out), 0);
    EXPECT_STREQ(out, "SN-0001");
    EXPECT_EQ(devinfo_get_item(nullptr, out), kDevinfoMissingArgument);
    EXPECT_EQ(devinfo_get_item("SerialNumber", nullptr), kDevinfoMissingArgument);
}

// Each failed attempt is retried once: the partition is read twice.
TEST(DevinfoGetItem, FailedAttemptIsRetriedOnce) {
    MiscBoard board;
    board.Cmdline("storagemedia=mtd\n");
    // Size and erase size are hexadecimal and have to agree with the fake below: 0x80000 bytes in
    // blocks of 0x4000, which makes 32 blocks.
    board.ProcMtd("mtd3: 00080000 00004000 \"misc\"\n");
    FakeMtdOps ops("/dev/mtd3", 0x80000, 0x4000, 0x800);
    Bytes record = provision::PlainRecord(kIdentity);
    // Spoils the magic, so that both attempts read the partition successfully and still fail in
    // the same way.
    record[0] = 0;
    std::vector<std::uint8_t> logical(0x80000, 0);
    // 0x6800 lies in the second erase block, 0x2800 bytes past its start at 0x4000.
    std::copy(record.begin(), record.end(), logical.begin() + 0x6800);
    ops.LayOut(logical);
    board.UseMtd(&ops);

    char out[kDevinfoValueSize] = {};
    EXPECT_EQ(devinfo_get_item("SerialNumber", out), kDevinfoBadMagic);
    // The geometry is queried once per read, so the count gives the number of attempts.
    EXPECT_EQ(ops.geometry_queries(), 2);

    // An unreadable partition likewise: two rounds of ten stat attempts.
    MiscBoard block_board;
    // No image is supplied for this board, so the partition never becomes available.
    block_board.Cmdline("storagemedia=emmc\n");
    EXPECT_EQ(devinfo_get_item("SerialNumber", out), kDevinfoReadFailed);
    // Two rounds of ten, with a sleep after every failed stat, the last one of a round included.
    EXPECT_EQ(block_board.sleeps(), 20);
}

}  // namespace
