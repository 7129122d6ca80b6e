// Misc partition access against a temporary board: command-line and /proc/mtd
// files, a block-device image, and an in-memory MTD partition.
#include "device/identity/misc_partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "unit/device/fake_mtd_ops.h"
#include "unit/device/misc_board.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Selects the MTD branch. In the table below, "misc" is device 3 with 0x80000 bytes in 0x4000-byte
// blocks, and tests that use it give their fake the same geometry.
constexpr char kMtdCmdline[] = "console=ttyS0 storagemedia=mtd rootwait\n";
constexpr char kProcMtd[] =
    "dev:    size   erasesize  name\n"
    "mtd0: 00100000 00020000 \"uboot\"\n"
    "mtd3: 00080000 00004000 \"misc\"\n";

// i * 7 alone repeats every 256 bytes, so data taken from the wrong page would look right. The i /
// 251 term shifts each repeat: byte 0 is 0, byte 256 is 1 and byte 2048 is 8.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// The range must lie inside `bytes`, as the iterators are not checked.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                                std::size_t length) {
    return {bytes.begin() + static_cast<long>(offset),
            bytes.begin() + static_cast<long>(offset + length)};
}

// The command line decides first. For "sd" the answer comes from /proc/mtd: MTD if the table has
// entries, otherwise not.
TEST(StorageKind, DecidedFromCommandLineAndProcMtd) {
    struct Case {
        const char* cmdline;
        // nullopt leaves the file unwritten, so it does not exist on the board. That case gives no
        // line, while a table with only its heading gives "no found mtd."
        std::optional<std::string> proc_mtd;
        bool mtd;
        std::vector<std::string> lines;
    };
    // Spaces after the equals sign are skipped, so "storagemedia=  mtd" still selects MTD. Without
    // the equals sign the word does not count as an entry, and an empty command line is reported
    // as unreadable.
    const Case cases[] = {
        {"console=ttyS0 storagemedia=emmc rootwait\n", std::nullopt, false, {}},
        {"storagemedia=mtd\n", std::nullopt, true, {}},
        {"root=/dev/a storagemedia=  mtd ro\n", std::nullopt, true, {}},
        {"storagemedia=sd\n", std::string(kProcMtd), true, {}},
        {"storagemedia=sd\n", std::nullopt, false, {}},
        {"storagemedia=sd\n",
         std::string("dev:    size   erasesize  name\n"),
         false,
         {"no found mtd.\n"}},
        {"storagemedia sd\n",
         std::nullopt,
         false,
         {"no found storagemedia in cmdline, default is not MTD.\n"}},
        {"console=ttyS0 rootwait\n",
         std::nullopt,
         false,
         {"no found storagemedia in cmdline, default is not MTD.\n"}},
        {"", std::nullopt, false, {"can not read /proc/cmdline.\n"}},
    };
    for (const auto& c : cases) {
        // A new board for each case keeps files and collected lines from leaking into the next
        // one.
        MiscBoard board;
        board.Cmdline(c.cmdline);
        if (c.proc_mtd) {
            board.ProcMtd(*c.proc_mtd);
        }
        EXPECT_EQ(storage_is_mtd(), c.mtd) << c.cmdline;
        EXPECT_EQ(board.Lines(), c.lines) << c.cmdline;
    }
}

TEST(BlockBranch, ReadsTheRangeFromTheDevice) {
    MiscBoard board;
    board.Cmdline("storagemedia=emmc\n");
    const auto image = Pattern(64 * 1024);
    board.Image(image);

    std::vector<std::uint8_t> buf(1024);
    ASSERT_EQ(misc_read_bytes(buf.data(), 0x6800, 1024), 0);
    EXPECT_EQ(buf, Slice(image, 0x6800, 1024));
    // A successful read logs nothing.
    EXPECT_TRUE(board.Lines().empty());
}

TEST(BlockBranch, RangeBeyondTheDeviceFails) {
    MiscBoard board;
    board.Cmdline("storagemedia=emmc\n");
    // The image ends 0x100 bytes into the requested range, so 256 of the 1024 bytes exist. A
    // partial read must count as a failure.
    board.Image(Pattern(0x6900));

    std::vector<std::uint8_t> buf(1024);
    EXPECT_EQ(misc_read_bytes(buf.data(), 0x6800, 1024), -1);
    const auto lines = board.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 matches only at the start of the line, which leaves the error text in
    // the brackets open.
    EXPECT_EQ(lines[0].rfind("Failed reading " + board.env().block_device + "\n(", 0), 0u);
}

// Image() is not called, so the path names no file and every stat fails.
TEST(BlockBranch, MissingNodeIsStattedTenTimesThenFails) {
    MiscBoard board;
    board.Cmdline("storagemedia=emmc\n");

    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(misc_read_bytes(buf.data(), 0, 16), -1);

    const std::string& path = board.env().block_device;
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) {
        expected.push_back("stat " + path + " try " + std::to_string(i) +
                           ": No such file or directory\n");
    }
    expected.push_back("failed to stat " + path + "\n");
    expected.push_back("Can't open " + path + "\n(No such file or directory)\n");
    EXPECT_EQ(board.Lines(), expected);
    // Ten sleeps for ten attempts: the last failed attempt is followed by a sleep as well.
    EXPECT_EQ(board.sleeps(), 10);
    EXPECT_EQ(board.slept(), std::chrono::seconds(10));  // one second each
}

// Device numbers 0 to 31 fit the table. mtd-1, mtd32 and the garbage line are dropped without
// ending the scan, which leaves devices 0, 31 and 5, so the count is 3.
TEST(MtdTable, ScansProcMtdKeepingOnlyDeviceNumbersOfTheTable) {
    MiscBoard board;
    board.ProcMtd(
        "dev:    size   erasesize  name\n"
        "mtd0: 00100000 00020000 \"uboot\"\n"
        "mtd-1: 00001000 00001000 \"misc\"\n"
        "mtd32: 00001000 00001000 \"misc\"\n"
        "garbage line\n"
        "mtd31: 00080000 00004000 \"misc\"\n"
        "mtd5: 00080000 00004000 \"misc\"\n");
    EXPECT_EQ(mtd_table_load(), 3);
    EXPECT_EQ(mtd_table_found(), 3);

    const auto misc = mtd_table_lookup("misc");
    ASSERT_TRUE(misc);
    EXPECT_EQ(misc->device_number, 5);  // device-number order, not line order
    EXPECT_EQ(misc->size, 0x80000u);
    EXPECT_EQ(misc->erasesize, 0x4000u);
    // Names are compared with case.
    EXPECT_FALSE(mtd_table_lookup("Misc"));

    // A rescan starts from an empty table.
    board.ProcMtd("mtd1: 00001000 00001000 \"env\"\n");
    EXPECT_EQ(mtd_table_load(), 1);
    EXPECT_FALSE(mtd_table_lookup("misc"));
    EXPECT_TRUE(mtd_table_lookup("env"));
}

TEST(MtdTable, UnreadableProcMtdRecordsFailure) {
    MiscBoard board;
    // No table file was written. The result is -1 and not 0, which keeps a failed read apart from
    // a table without entries.
    EXPECT_EQ(mtd_table_load(), -1);
    EXPECT_EQ(mtd_table_found(), -1);
    EXPECT_FALSE(mtd_table_lookup("misc"));
}

// The record at 0x6800 comes out right whether ten pages cover it or more
// pages must be read, and whether blocks go straight to the caller or through
// the reader's block buffer.
TEST(MtdBranch, ReadsTheRangeFromTheGoodBlocks) {
    struct Case {
        std::uint32_t erasesize;
        std::uint32_t writesize;
        std::set<std::uint32_t> bad;
        std::set<std::uint32_t> ecc;
        std::vector<std::string> lines;
    };
    // With 0x4000-byte blocks, 0x6800 lies in the second good block. Bad block 0 moves that to
    // physical block 2, and so does an ECC error in block 1. With 0 and 1 both lost it is physical
    // block 3. The expected lines name the skipped blocks in ascending order, and each is reported
    // once.
    const Case cases[] = {
        {0x4000, 0x1000, {}, {}, {}},  // ten pages span 2.5 blocks
        {0x4000, 0x800, {}, {}, {}},   // ten pages end before 0x6C00
        {0x20000, 0x800, {}, {}, {}},  // one block, buffered
        {0x1000, 0x1000, {}, {}, {}},  // whole blocks only
        {0x4000, 0x800, {0}, {}, {"mtd: MEMGETBADBLOCK returned 1 at 0x00000000 (errno=0)\n"}},
        {0x4000, 0x800, {}, {1}, {"mtd: ECC errors (1 soft, 1 hard) at 0x00004000\n"}},
        {0x4000,
         0x800,
         {1},
         {0},
         {"mtd: ECC errors (1 soft, 1 hard) at 0x00000000\n",
          "mtd: MEMGETBADBLOCK returned 1 at 0x00004000 (errno=0)\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("erasesize " + std::to_string(c.erasesize) + " writesize " +
                     std::to_string(c.writesize));
        MiscBoard board;
        board.Cmdline(kMtdCmdline);
        // The erase size goes into the table as eight hex digits so that /proc/mtd agrees with the
        // fake's geometry; hex holds those digits and the NUL.
        board.ProcMtd("dev:    size   erasesize  name\nmtd3: 00080000 " + [&] {
            char hex[9];
            std::snprintf(hex, sizeof(hex), "%08x", c.erasesize);
            return std::string(hex);
        }() + " \"misc\"\n");
        FakeMtdOps ops("/dev/mtd3", 0x80000, c.erasesize, c.writesize);
        // Both sets must be filled before LayOut. Otherwise data would be placed in blocks the
        // reader skips, and the comparison would fail.
        ops.bad_blocks = c.bad;
        ops.ecc_blocks = c.ecc;
        const auto logical = Pattern(0x80000);
        ops.LayOut(logical);
        board.UseMtd(&ops);

        std::vector<std::uint8_t> buf(1024);
        ASSERT_EQ(misc_read_bytes(buf.data(), 0x6800, 1024), 0);
        EXPECT_EQ(buf, Slice(logical, 0x6800, 1024));
        EXPECT_EQ(board.Lines(), c.lines);
    }
}

TEST(MtdBranch, AllBlocksFailingIsNoSpace) {
    MiscBoard board;
    board.Cmdline(kMtdCmdline);
    board.ProcMtd("mtd3: 00010000 00004000 \"misc\"\n");
    FakeMtdOps ops("/dev/mtd3", 0x10000, 0x4000, 0x800);
    // 0x10000 bytes in 0x4000-byte blocks make four blocks, all bad. That gives four block lines,
    // the last for 0xc000, and then the final error. LayOut is not needed, as no data is reached.
    ops.bad_blocks = {0, 1, 2, 3};
    board.UseMtd(&ops);

    std::vector<std::uint8_t> buf(64);
    EXPECT_EQ(misc_read_bytes(buf.data(), 0, 64), -1);
    const auto lines = board.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "mtd: MEMGETBADBLOCK returned 1 at 0x0000c000 (errno=0)\n");
    EXPECT_EQ(lines[4], "Can't read misc\n(No space left on device)\n");
}

TEST(MtdBranch, MissingPartitionZeroesTheBuffer) {
    struct Case {
        const char* proc_mtd;
        const char* device;
    };
    // In the second case the table leads to /dev/mtd3 but the fake opens only /dev/mtd7. Both
    // cases must look the same to the caller: -1, a zeroed buffer and one line.
    const Case cases[] = {
        {"mtd0: 00100000 00020000 \"uboot\"\n", "/dev/mtd0"},  // no "misc" entry
        {kProcMtd, "/dev/mtd7"},                               // geometry query fails
    };
    for (const auto& c : cases) {
        MiscBoard board;
        board.Cmdline(kMtdCmdline);
        board.ProcMtd(c.proc_mtd);
        FakeMtdOps ops(c.device, 0x80000, 0x4000, 0x800);
        board.UseMtd(&ops);

        // Filled with 0xAA so that zeroing by the call can be told from an untouched buffer.
        std::vector<std::uint8_t> buf(32, 0xAA);
        EXPECT_EQ(misc_read_bytes(buf.data(), 0, 32), -1);
        EXPECT_EQ(buf, std::vector<std::uint8_t>(32, 0));
        EXPECT_EQ(board.Lines(), std::vector<std::string>{"Can't find misc\n"});
    }
}

TEST(MtdBranch, RangePastThePartitionIsRefused) {
    MiscBoard board;
    board.Cmdline(kMtdCmdline);
    board.ProcMtd("mtd3: 00008000 00004000 \"misc\"\n");
    FakeMtdOps ops("/dev/mtd3", 0x8000, 0x4000, 0x800);
    board.UseMtd(&ops);

    std::vector<std::uint8_t> buf(1024);
    // 0x7F00 + 0x400 is 0x8300, past the 0x8000-byte partition. The first 0x100 bytes exist, yet
    // the whole read is refused with the same message as when no good block is left.
    EXPECT_EQ(misc_read_bytes(buf.data(), 0x7F00, 1024), -1);
    EXPECT_EQ(board.Lines(),
              std::vector<std::string>{"Can't read misc\n(No space left on device)\n"});
}

TEST(MtdBranch, ConcurrentReadsNeverOverlap) {
    MiscBoard board;
    board.Cmdline(kMtdCmdline);
    board.ProcMtd(kProcMtd);
    FakeMtdOps ops("/dev/mtd3", 0x80000, 0x4000, 0x800);
    const auto logical = Pattern(0x80000);
    ops.LayOut(logical);
    board.UseMtd(&ops);

    std::vector<std::thread> threads;
    // One slot for each thread, so the counts need no lock; they are read only after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::uint8_t> buf(1024);
            for (int i = 0; i < 25; ++i) {
                if (misc_read_bytes(buf.data(), 0x6800, 1024) != 0 ||
                    buf != Slice(logical, 0x6800, 1024)) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    // The fake only counts overlaps and does not stop callers from entering together, so 0 shows
    // that the code under test serialises whole calls.
    EXPECT_EQ(ops.overlaps(), 0);
    // Four threads with 25 reads each: every read asks for the geometry exactly once, and no
    // result is kept between reads.
    EXPECT_EQ(ops.geometry_queries(), 100);
}

}  // namespace
