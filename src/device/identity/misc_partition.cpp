/*
 * Copies a byte range of the misc partition into a caller's buffer, by one of two routes chosen at
 * run time. misc_read_bytes takes a snapshot of the environment, checks the range and lets
 * StorageIsMtd pick the route. The block route waits for the device node and reads the range with
 * stdio. The MTD route rescans the partition table, asks for the page size, reads whole pages from
 * the partition start through an MtdReader and copies the wanted part out. The reader gets its
 * data from ReadGoodBlock, which steps over unusable blocks, so MTD offsets count good blocks
 * only.
 */
#include "device/identity/misc_partition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "device/identity/kernel_mtd_ops.h"
#include "device/identity/mtd_ops.h"

namespace {

constexpr char kMiscName[] = "misc";
constexpr int kStatAttempts = 10;
constexpr std::size_t kProcTextMax = 2048;  // one read of /proc/cmdline or /proc/mtd
constexpr std::uint64_t kPagesRead = 10;

// The installed environment and the clock installed with it.
struct Installed : MiscEnvironment {
    // The environment is copied but the clock is held by reference, so the clock must outlive the
    // installation and every snapshot still in use.
    Installed(const MiscEnvironment& environment, Clock& clock_in)
        : MiscEnvironment(environment), clock(clock_in) {}
    Clock& clock;  // sleeps one second between stat tries
};
using EnvironmentPtr = std::shared_ptr<const Installed>;

std::mutex g_environment_mutex;
EnvironmentPtr g_environment;  // guarded by g_environment_mutex; null: the board's

// The process-wide MTD partition table, indexed by device number.
std::mutex g_table_mutex;
std::array<MtdPartition, kMtdTableCapacity> g_table;  // guarded by g_table_mutex
// Also -1 before the first scan, which keeps that state apart from a scan that listed nothing (0).
int g_table_found = -1;                               // guarded by g_table_mutex

// Serialises whole MTD reads (table scan, geometry, flash reads).
std::mutex g_mtd_read_mutex;

MtdOps& KernelOps() {
    static KernelMtdOps ops;
    return ops;
}

// Builds the default environment on first use and again after a reset. The shared pointer keeps
// the snapshot alive, so an environment installed meanwhile neither changes nor frees what a
// running call uses.
EnvironmentPtr Snapshot() {
    std::lock_guard<std::mutex> lock(g_environment_mutex);
    if (!g_environment) {
        g_environment = std::make_shared<const Installed>(MiscEnvironment{}, SystemClock());
    }
    return g_environment;
}

MtdOps& Ops(const MiscEnvironment& env) {
    return env.mtd ? *env.mtd : KernelOps();
}

// Formats into a stack buffer first and goes to the heap only for long lines. vsnprintf returns
// the full length without the NUL, so 255 characters still fit in `small`, while 256 take the
// second pass.
__attribute__((format(printf, 2, 3))) void Diag(const MiscEnvironment& env, const char* fmt, ...) {
    char small[256];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(small, sizeof(small), fmt, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    std::string line;
    if (static_cast<std::size_t>(n) < sizeof(small)) {
        line.assign(small, static_cast<std::size_t>(n));
    } else {
        line.resize(static_cast<std::size_t>(n));
        // The first vsnprintf used up the argument list, so it has to be started again.
        va_start(args, fmt);
        std::vsnprintf(line.data(), line.size() + 1, fmt, args);
        va_end(args);
    }
    if (env.diagnostics) {
        env.diagnostics(line.c_str());
    } else {
        std::fputs(line.c_str(), stderr);
    }
}

// One read of at most `max` bytes; bytes read, or -1.
ssize_t ReadOnce(const std::string& path, char* buf, std::size_t max) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = ::read(fd, buf, max);
    // close may overwrite errno, and callers should see the error of the read.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n;
}

// Looks for the first '=' after "storagemedia" and judges the value by its prefix:
// "storagemedia=mtd" gives true at once, "storagemedia=emmc" gives false, and a value starting
// with "sd" is settled by the contents of the MTD list. An unreadable command line or a missing
// key means block device.
bool StorageIsMtd(const MiscEnvironment& env) {
    std::vector<char> cmdline(kProcTextMax, '\0');
    const ssize_t n = ReadOnce(env.cmdline_path, cmdline.data(), kProcTextMax);
    if (n <= 0) {
        Diag(env, "can not read /proc/cmdline.\n");
        return false;
    }
    const std::string_view text(cmdline.data(), static_cast<std::size_t>(n));
    const auto key = text.find("storagemedia");
    const auto eq = key == std::string_view::npos ? key : text.find('=', key);
    if (eq == std::string_view::npos) {
        Diag(env, "no found storagemedia in cmdline, default is not MTD.\n");
        return false;
    }
    auto value = text.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    if (value.substr(0, 3) == "mtd") {
        return true;
    }
    if (value.substr(0, 2) != "sd") {
        return false;
    }
    struct stat st {};
    if (::stat(env.proc_mtd_path.c_str(), &st) != 0) {
        return false;
    }
    std::vector<char> mtd(kProcTextMax, '\0');
    const ssize_t m = ReadOnce(env.proc_mtd_path, mtd.data(), kProcTextMax);
    if (m <= 0) {
        return false;
    }
    // The heading row of the list does not contain "mtd", so a list without partitions does not
    // match.
    if (std::string_view(mtd.data(), static_cast<std::size_t>(m)).find("mtd") !=
        std::string_view::npos) {
        return true;
    }
    Diag(env, "no found mtd.\n");
    return false;
}

// Empties the table before reading, so that after an unreadable list a lookup finds nothing
// instead of entries from an earlier scan. ReadMtd relies on this: it ignores the result here and
// checks only the lookup.
int TableLoad(const MiscEnvironment& env) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (auto& entry : g_table) {
        entry = MtdPartition{};
    }
    g_table_found = 0;

    std::vector<char> text(kProcTextMax, '\0');
    const ssize_t n = ReadOnce(env.proc_mtd_path, text.data(), kProcTextMax - 1);
    if (n < 0) {
        g_table_found = -1;
        return -1;
    }
    const std::string_view all(text.data(), static_cast<std::size_t>(n));
    int found = 0;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        const std::string line(all.substr(start, end - start));
        start = end + 1;

        int number = -1;
        unsigned size = 0;
        unsigned erasesize = 0;
        char name[64] = {};
        // The row `mtd3: 00400000 00020000 "misc"` gives number 3, size 0x400000, erase size
        // 0x20000 and the name misc. Both sizes are hexadecimal without a prefix. The heading row
        // matches no field and is skipped.
        if (std::sscanf(line.c_str(), "mtd%d: %x %x \"%63[^\"]", &number, &size, &erasesize,
                        name) != 4) {
            continue;  // heading or malformed line
        }
        if (number < 0 || number >= kMtdTableCapacity) {
            continue;  // would lie outside the table
        }
        MtdPartition& entry = g_table[static_cast<std::size_t>(number)];
        // The name is stored before the device number, so a free entry whose name cannot be
        // allocated stays marked free.
        try {
            entry.name = name;
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            g_table_found = -1;
            return -1;
        }
        // A device number listed twice overwrites its entry but is counted once.
        if (entry.device_number < 0) {
            ++found;
        }
        entry.device_number = number;
        entry.size = size;
        entry.erasesize = erasesize;
    }
    g_table_found = found;
    return found;
}

std::string DevicePath(const MiscEnvironment& env, const MtdPartition& entry) {
    return env.mtd_device_prefix + std::to_string(entry.device_number);
}

int QueryGeometry(const MiscEnvironment& env, const MtdPartition& entry, std::uint32_t* size,
                  std::uint32_t* erasesize, std::uint32_t* writesize) {
    MtdOps& ops = Ops(env);
    const int fd = ops.Open(DevicePath(env, entry));
    if (fd < 0) {
        return -1;
    }
    MtdGeometry geometry;
    const int rc = ops.GetGeometry(fd, &geometry);
    // Closing the descriptor must not hide the errno of a failed geometry request.
    const int saved = errno;
    ops.Close(fd);
    errno = saved;
    if (rc != 0) {
        return -1;
    }
    if (size) {
        *size = geometry.size;
    }
    if (erasesize) {
        *erasesize = geometry.erasesize;
    }
    if (writesize) {
        *writesize = geometry.writesize;
    }
    return 0;
}

// Starts at the descriptor's current position and tries one erase block after another until one
// passes all checks. `out` must hold erasesize bytes; a refused block may leave data there, which
// the next attempt overwrites, so the contents count only when 0 is returned.
int ReadGoodBlock(const MiscEnvironment& env, const MtdPartition& entry, int fd, void* out) {
    MtdOps& ops = Ops(env);
    if (entry.erasesize == 0) {
        errno = EINVAL;
        return -1;
    }
    // The ECC counters are running totals, so only their change across a read tells whether that
    // read had errors.
    MtdEccCounters baseline;
    if (ops.GetEccCounters(fd, &baseline) != 0) {
        Diag(env, "mtd: ECCGETSTATS error (%s)\n", std::strerror(errno));
        return -1;
    }
    std::int64_t pos = ops.Seek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        pos = 0;
    }
    // Only blocks lying wholly inside the partition are tried: with size 0x400000 and erase size
    // 0x20000 the last position is 0x3E0000.
    for (; pos + entry.erasesize <= entry.size; pos += entry.erasesize) {
        if (ops.Seek(fd, pos, SEEK_SET) != pos ||
            ops.Read(fd, out, entry.erasesize) != static_cast<ssize_t>(entry.erasesize)) {
            Diag(env, "mtd: read error at 0x%08lx (%s)\n", static_cast<unsigned long>(pos),
                 std::strerror(errno));
            continue;
        }
        MtdEccCounters now;
        if (ops.GetEccCounters(fd, &now) != 0) {
            Diag(env, "mtd: ECCGETSTATS error (%s)\n", std::strerror(errno));
            return -1;
        }
        // Corrected errors alone do not reject a block, because its data was repaired; only a rise
        // in uncorrectable ones does.
        if (now.failed != baseline.failed) {
            Diag(env, "mtd: ECC errors (%d soft, %d hard) at 0x%08lx\n",
                 static_cast<int>(now.corrected - baseline.corrected),
                 static_cast<int>(now.failed - baseline.failed), static_cast<unsigned long>(pos));
            // Without the new baseline, this block's failure would be charged to every block after
            // it.
            baseline = now;
            continue;
        }
        errno = 0;  // the line reports what this request set
        const int bad = ops.GetBadBlock(fd, pos);
        if (bad != 0) {
            Diag(env, "mtd: MEMGETBADBLOCK returned %d at 0x%08lx (errno=%d)\n", bad,
                 static_cast<unsigned long>(pos), errno);
            continue;
        }
        // The read left the descriptor just behind this block, which is where the next call
        // carries on.
        return 0;
    }
    errno = ENOSPC;
    return -1;
}

}  // namespace

struct MtdReader {
    std::shared_ptr<const MiscEnvironment> environment;  // the snapshot taken at open
    MtdPartition entry;
    int fd = -1;
    std::vector<unsigned char> block;  // one erase block
    std::size_t handed_out = 0;        // == block.size(): the buffer is empty
};

void misc_set_environment(const MiscEnvironment& environment, Clock& clock) {
    auto copy = std::make_shared<const Installed>(environment, clock);
    std::lock_guard<std::mutex> lock(g_environment_mutex);
    g_environment = std::move(copy);
}

void misc_reset_environment() {
    std::lock_guard<std::mutex> lock(g_environment_mutex);
    g_environment.reset();
}

bool storage_is_mtd() {
    return StorageIsMtd(*Snapshot());
}

int mtd_table_load() {
    return TableLoad(*Snapshot());
}

// Returns a copy because another thread may rescan the table as soon as the lock is released.
std::optional<MtdPartition> mtd_table_lookup(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (const auto& entry : g_table) {
        if (entry.device_number >= 0 && entry.name == name) {
            return entry;
        }
    }
    return std::nullopt;
}

int mtd_table_found() {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    return g_table_found;
}

int mtd_query_geometry(const MtdPartition& entry, std::uint32_t* size, std::uint32_t* erasesize,
                       std::uint32_t* writesize) {
    return QueryGeometry(*Snapshot(), entry, size, erasesize, writesize);
}

// The caller owns the returned reader and releases it with mtd_reader_close. On failure the result
// is null with nothing left open, and a zero erase size is refused because the reader works in
// units of it.
MtdReader* mtd_reader_open(const MtdPartition& entry) {
    if (entry.erasesize == 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<MtdReader> reader;
    try {
        reader = std::make_unique<MtdReader>();
        reader->block.resize(entry.erasesize);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
    reader->environment = Snapshot();
    reader->entry = entry;
    reader->fd = Ops(*reader->environment).Open(DevicePath(*reader->environment, entry));
    if (reader->fd < 0) {
        return nullptr;
    }
    // Marks the buffer as used up; otherwise the first read would hand out its zero fill as flash
    // data.
    reader->handed_out = reader->block.size();
    return reader.release();
}

// Serves leftover bytes first, then reads whole blocks straight into `out`, and buffers a block
// only for a remaining part. With 131072-byte blocks, a first request for 28672 bytes loads one
// block into the buffer, copies 28672 bytes and keeps 102400 for the next call. A length of 0
// returns 0 without touching the flash.
long mtd_reader_read(MtdReader* reader, void* out, std::size_t length) {
    auto* dst = static_cast<unsigned char*>(out);
    const std::size_t block = reader->block.size();
    std::size_t delivered = 0;
    for (;;) {
        if (reader->handed_out < block) {
            const std::size_t n = std::min(block - reader->handed_out, length - delivered);
            std::memcpy(dst + delivered, reader->block.data() + reader->handed_out, n);
            reader->handed_out += n;
            delivered += n;
        }
        // Runs only with an empty buffer, since buffered bytes come earlier in the partition and
        // must be delivered first.
        while (reader->handed_out == block && length - delivered >= block) {
            if (ReadGoodBlock(*reader->environment, reader->entry, reader->fd, dst + delivered) !=
                0) {
                return -1;
            }
            delivered += block;
        }
        if (delivered == length) {
            return static_cast<long>(length);
        }
        if (ReadGoodBlock(*reader->environment, reader->entry, reader->fd, reader->block.data()) !=
            0) {
            return -1;
        }
        reader->handed_out = 0;
    }
}

void mtd_reader_close(MtdReader* reader) {
    if (!reader) {
        return;
    }
    if (reader->fd >= 0) {
        Ops(*reader->environment).Close(reader->fd);
    }
    delete reader;
}

int mtd_read_good_block(const MtdPartition& entry, int fd, void* out) {
    return ReadGoodBlock(*Snapshot(), entry, fd, out);
}

namespace {

// Zeroes the buffer first and fills it only in the last step, so after a failure the caller finds
// zeros and no partial data.
int ReadMtd(const MiscEnvironment& env, void* buffer, int offset, int length) {
    std::memset(buffer, 0, static_cast<std::size_t>(length));
    // Held until return, also while diagnostics are written, so an installed diagnostics function
    // must not call misc_read_bytes.
    std::lock_guard<std::mutex> lock(g_mtd_read_mutex);

    TableLoad(env);
    const auto entry = mtd_table_lookup(kMiscName);
    std::uint32_t writesize = 0;
    // A zero page size is refused here because the rounding below divides by it.
    if (!entry || QueryGeometry(env, *entry, nullptr, nullptr, &writesize) != 0 || writesize == 0) {
        Diag(env, "Can't find %s\n", kMiscName);
        return -1;
    }
    std::unique_ptr<MtdReader, void (*)(MtdReader*)> reader(mtd_reader_open(*entry),
                                                            mtd_reader_close);
    if (!reader) {
        Diag(env, "Can't open %s\n(%s)\n", kMiscName, std::strerror(errno));
        return -1;
    }
    // Ten pages, or as many whole pages as the request reaches.
    const std::uint64_t end =
        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length);
    // With 2048-byte pages the minimum is 20480 bytes. A request for 1024 bytes at 0x6800 ends at
    // 27648, so the span grows to 14 pages, 28672 bytes. With 4096-byte pages the minimum of 40960
    // already covers it.
    std::uint64_t span = kPagesRead * writesize;
    if (end > span) {
        span = (end + writesize - 1) / writesize * writesize;
    }
    std::vector<unsigned char> pages;
    long got = -1;
    // Checked before allocating, so an oversized request costs no memory. A span that passes can
    // still end in ENOSPC when skipped blocks leave too few good ones.
    if (span > entry->size) {
        errno = ENOSPC;
    } else {
        try {
            pages.resize(span);
            got = mtd_reader_read(reader.get(), pages.data(), pages.size());
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
        }
    }
    if (got < 0 || static_cast<std::uint64_t>(got) != span) {
        Diag(env, "Can't read %s\n(%s)\n", kMiscName, std::strerror(errno));
        return -1;
    }
    reader.reset();
    std::memcpy(buffer, pages.data() + offset, static_cast<std::size_t>(length));
    return 0;
}

// Gives the device node time to appear: each failed stat is followed by a one-second sleep, so a
// missing node costs ten seconds. The open is tried even then, and its failure produces the final
// result. Unlike the MTD route, a failed read may leave part of the data in the buffer.
int ReadBlock(const Installed& env, void* buffer, int offset, int length) {
    const char* path = env.block_device.c_str();
    for (int attempt = 1; attempt <= kStatAttempts; ++attempt) {
        struct stat st {};
        if (::stat(path, &st) == 0) {
            break;
        }
        Diag(env, "stat %s try %d: %s\n", path, attempt, std::strerror(errno));
        env.clock.SleepFor(std::chrono::seconds(1));
        if (attempt == kStatAttempts) {
            Diag(env, "failed to stat %s\n", path);
        }
    }

    std::FILE* file = std::fopen(path, "rbe");
    if (!file) {
        Diag(env, "Can't open %s\n(%s)\n", path, std::strerror(errno));
        return -1;
    }
    bool ok = std::fseek(file, offset, SEEK_SET) == 0;
    if (ok) {
        // Clears any older error, so the line printed below cannot blame this read for it.
        errno = 0;
        ok = std::fread(buffer, 1, static_cast<std::size_t>(length), file) ==
             static_cast<std::size_t>(length);
        if (!ok && !std::ferror(file)) {
            errno = ENODATA;  // the device ends before the range does
        }
    }
    if (!ok) {
        Diag(env, "Failed reading %s\n(%s)\n", path, std::strerror(errno));
        std::fclose(file);
        return -1;
    }
    if (std::fclose(file) != 0) {
        Diag(env, "Failed closing %s\n(%s)\n", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int misc_read_bytes(void* buffer, int offset, int length) {
    const EnvironmentPtr env = Snapshot();
    // Negative values must stop here, because both routes convert the length to an unsigned size,
    // where it would become huge.
    if (!buffer || offset < 0 || length < 0) {
        Diag(*env, "Bad range %d+%d for %s\n", offset, length, kMiscName);
        return -1;
    }
    if (StorageIsMtd(*env)) {
        return ReadMtd(*env, buffer, offset, length);
    }
    return ReadBlock(*env, buffer, offset, length);
}
