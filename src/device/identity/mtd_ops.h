// Calls on the MTD character devices (/dev/mtdN) that the misc partition
// access needs: open, the MEMGETINFO / ECCGETSTATS / MEMGETBADBLOCK requests,
// seek and read. KernelMtdOps is the one real implementation; tests install
// their own to give a partition geometry, mark blocks bad or raise ECC errors.
// Implementations are called with the misc partition's MTD read lock held, so
// they need no locking of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Geometry as MEMGETINFO reports it.
struct MtdGeometry {
    std::uint32_t size = 0;
    std::uint32_t erasesize = 0;
    std::uint32_t writesize = 0;  // page size
};

// Counters as ECCGETSTATS reports them.
struct MtdEccCounters {
    std::uint32_t corrected = 0;
    std::uint32_t failed = 0;
    std::uint32_t badblocks = 0;
    std::uint32_t bbtblocks = 0;
};

// Every call follows the system call it stands for: -1 with errno set on
// failure.
class MtdOps {
public:
    virtual ~MtdOps() = default;
    virtual int Open(const std::string& path) = 0;  // read-only
    virtual int Close(int fd) = 0;
    virtual int GetGeometry(int fd, MtdGeometry* out) = 0;
    virtual int GetEccCounters(int fd, MtdEccCounters* out) = 0;
    // 0 for a good block, positive for a bad one, -1 on failure.
    virtual int GetBadBlock(int fd, std::int64_t offset) = 0;
    virtual std::int64_t Seek(int fd, std::int64_t offset, int whence) = 0;
    virtual ssize_t Read(int fd, void* buf, std::size_t len) = 0;
};
