/*
 * Answers MTD calls from a byte vector, keeping one read position for each open descriptor. Tests
 * fill bad_blocks and ecc_blocks first and then call LayOut, which reads both sets to decide where
 * the data goes. Each device call creates a Busy before it takes the mutex, so callers that
 * overlap are counted even though the lock then runs them one by one. Failures set errno and
 * return -1, as the system calls do.
 */
#include "unit/device/fake_mtd_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

struct FakeMtdOps::Busy {
    explicit Busy(FakeMtdOps& ops) : ops_(ops) {
        // fetch_add returns the count before this call, so anything but 0 means another call is
        // still inside.
        if (ops_.in_flight_.fetch_add(1) != 0) {
            ++ops_.overlaps_;
        }
    }
    ~Busy() { --ops_.in_flight_; }
    FakeMtdOps& ops_;
};

FakeMtdOps::FakeMtdOps(std::string device_path, std::uint32_t size, std::uint32_t erasesize,
                       std::uint32_t writesize)
    : device_path_(std::move(device_path)), flash_(size, 0xFF) {
    geometry_.size = size;
    geometry_.erasesize = erasesize;
    geometry_.writesize = writesize;
}

void FakeMtdOps::LayOut(const std::vector<std::uint8_t>& logical) {
    std::size_t next = 0;
    for (std::uint32_t block = 0; block < geometry_.size / geometry_.erasesize; ++block) {
        std::uint8_t* dst = flash_.data() + std::size_t{block} * geometry_.erasesize;
        if (bad_blocks.count(block) || ecc_blocks.count(block)) {
            std::memset(dst, 0xA5, geometry_.erasesize);
            continue;
        }
        // `next` moves only in good blocks. With block 0 bad and 0x4000-byte blocks, logical byte
        // 0 lands at 0x4000. Space after the data reads 0xFF, like erased flash.
        for (std::uint32_t i = 0; i < geometry_.erasesize; ++i, ++next) {
            dst[i] = next < logical.size() ? logical[next] : 0xFF;
        }
    }
}

int FakeMtdOps::Open(const std::string& path) {
    Busy busy(*this);
    if (path != device_path_) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    positions_[next_fd_] = 0;
    // Numbers are not reused, so a closed descriptor keeps failing with EBADF.
    return next_fd_++;
}

int FakeMtdOps::Close(int fd) {
    Busy busy(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (positions_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int FakeMtdOps::GetGeometry(int fd, MtdGeometry* out) {
    Busy busy(*this);
    ++geometry_queries_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!positions_.count(fd)) {
        errno = EBADF;
        return -1;
    }
    *out = geometry_;
    return 0;
}

int FakeMtdOps::GetEccCounters(int fd, MtdEccCounters* out) {
    Busy busy(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!positions_.count(fd)) {
        errno = EBADF;
        return -1;
    }
    *out = ecc_;
    return 0;
}

int FakeMtdOps::GetBadBlock(int fd, std::int64_t offset) {
    Busy busy(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!positions_.count(fd)) {
        errno = EBADF;
        return -1;
    }
    return bad_blocks.count(static_cast<std::uint32_t>(offset / geometry_.erasesize)) ? 1 : 0;
}

std::int64_t FakeMtdOps::Seek(int fd, std::int64_t offset, int whence) {
    Busy busy(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = positions_.find(fd);
    if (it == positions_.end()) {
        errno = EBADF;
        return -1;
    }
    const std::int64_t target = whence == SEEK_CUR ? it->second + offset : offset;
    // A target past the end is accepted; Read then returns 0 there.
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    it->second = target;
    return target;
}

ssize_t FakeMtdOps::Read(int fd, void* buf, std::size_t len) {
    Busy busy(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = positions_.find(fd);
    if (it == positions_.end()) {
        errno = EBADF;
        return -1;
    }
    const auto pos = static_cast<std::size_t>(it->second);
    const std::size_t n = pos >= flash_.size() ? 0 : std::min(len, flash_.size() - pos);
    std::memcpy(buf, flash_.data() + pos, n);
    it->second += static_cast<std::int64_t>(n);
    // Each failing block touched raises both counters once per read, while the data is still
    // delivered. A read of 0x2000 bytes at 0x3000 with 0x4000-byte blocks touches blocks 0 and 1.
    // The n > 0 test keeps pos + n - 1 from wrapping when nothing was read at position 0.
    for (std::size_t b = pos / geometry_.erasesize;
         n > 0 && b <= (pos + n - 1) / geometry_.erasesize; ++b) {
        if (ecc_blocks.count(static_cast<std::uint32_t>(b))) {
            ++ecc_.failed;
            ++ecc_.corrected;
        }
    }
    return static_cast<ssize_t>(n);
}
