// Read access to the bootloader's "misc" partition, on a block device or on
// raw NAND flash through the MTD interface. Plain functions: the storage kind
// is decided from the kernel command line at every read.
//
// Diagnostics are printf-style lines on standard error (a test may route them
// elsewhere through MiscEnvironment::diagnostics), never the service log.
//
// Threads: misc_read_bytes is called from the start-up thread and from
// collection threads at once. The block branch shares nothing. The MTD branch
// holds the MTD read lock for the whole read, and the process-wide partition
// table has its own lock (taken by mtd_table_load and mtd_table_lookup), so no
// two calls ever use the table or the flash at the same time. The installed
// environment is guarded by its own lock; each call works on a snapshot.
//
// Edge cases and why they go this way:
// - On MTD at least ten pages are read from the start of the partition, and
//   more whole pages when a request reaches beyond them, so a request never
//   reads past the pages read (a request past the partition end fails in the
//   block reader with ENOSPC).
// - /proc/mtd lines whose device number is outside 0..31 are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/constants.h"
#include "base/clock.h"

class MtdOps;

// Everything the partition access takes from the board. Defaults are the
// board's; tests point the paths at a temporary directory and install their
// own MTD calls (and, with misc_set_environment, their clock).
struct MiscEnvironment {
    std::string cmdline_path = "/proc/cmdline";
    std::string proc_mtd_path = "/proc/mtd";
    std::string block_device = kMiscDevice;
    std::string mtd_device_prefix = "/dev/mtd";    // + device number
    MtdOps* mtd = nullptr;                         // nullptr: the kernel's
    std::function<void(const char*)> diagnostics;  // empty: standard error
};

// Replaces the environment every later call uses; tests only. `clock`: the
// one-second sleeps between stat tries of the block device.
void misc_set_environment(const MiscEnvironment& environment, Clock& clock = SystemClock());
// Back to the board's environment.
void misc_reset_environment();

// 0 when `length` bytes from partition offset `offset` are in `buffer`, -1
// otherwise (with a diagnostic line).
int misc_read_bytes(void* buffer, int offset, int length);

bool storage_is_mtd();

// One partition listed in /proc/mtd.
struct MtdPartition {
    int device_number = -1;  // N of /dev/mtdN; -1 marks a free table entry
    std::uint32_t size = 0;
    std::uint32_t erasesize = 0;
    std::string name;
};

inline constexpr int kMtdTableCapacity = 32;

// Rescans /proc/mtd into the process-wide table: number of partitions found,
// or -1 when the file cannot be read.
int mtd_table_load();
// A copy of the first entry, in device-number order, named exactly `name`.
std::optional<MtdPartition> mtd_table_lookup(const std::string& name);
// Number of partitions found by the last scan (-1 after a failed one).
int mtd_table_found();

// Asks the device for its geometry; each output is optional. 0 or -1.
int mtd_query_geometry(const MtdPartition& entry, std::uint32_t* size, std::uint32_t* erasesize,
                       std::uint32_t* writesize);

// Block-buffered reader over the good blocks of one partition.
struct MtdReader;
MtdReader* mtd_reader_open(const MtdPartition& entry);
// Bytes delivered (always `length`) or -1.
long mtd_reader_read(MtdReader* reader, void* out, std::size_t length);
void mtd_reader_close(MtdReader* reader);

// Reads the next erase block, from the descriptor's position on, that reads
// cleanly, raises no new uncorrectable ECC error and is not marked bad.
// 0, or -1 (errno ENOSPC once past the partition end).
int mtd_read_good_block(const MtdPartition& entry, int fd, void* out);
