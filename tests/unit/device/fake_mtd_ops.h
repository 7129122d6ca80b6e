// An MTD partition in memory behind the MtdOps seam: a geometry, a flash
// image, blocks marked bad, blocks whose read raises an uncorrectable ECC
// error. Only the configured device path opens. Counts what was asked of it
// and checks that no two calls overlap (MTD reads must be serialised).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/identity/mtd_ops.h"

class FakeMtdOps : public MtdOps {
public:
    FakeMtdOps(std::string device_path, std::uint32_t size, std::uint32_t erasesize,
               std::uint32_t writesize);

    // Lays `logical` out over the good blocks in order (bad and ECC-failing
    // blocks get junk), so a reader that skips them sees `logical`.
    void LayOut(const std::vector<std::uint8_t>& logical);

    std::set<std::uint32_t> bad_blocks;  // block indexes
    std::set<std::uint32_t> ecc_blocks;  // reading raises the failed count

    int geometry_queries() const { return geometry_queries_; }
    int overlaps() const { return overlaps_; }

    int Open(const std::string& path) override;
    int Close(int fd) override;
    int GetGeometry(int fd, MtdGeometry* out) override;
    int GetEccCounters(int fd, MtdEccCounters* out) override;
    int GetBadBlock(int fd, std::int64_t offset) override;
    std::int64_t Seek(int fd, std::int64_t offset, int whence) override;
    ssize_t Read(int fd, void* buf, std::size_t len) override;

private:
    struct Busy;  // marks one call in flight

    std::string device_path_;
    MtdGeometry geometry_;
    std::vector<std::uint8_t> flash_;
    std::mutex mutex_;
    std::map<int, std::int64_t> positions_;  // open fd -> position; guarded by mutex_
    MtdEccCounters ecc_;                     // guarded by mutex_
    int next_fd_ = 100;                      // guarded by mutex_
    std::atomic<int> in_flight_{0};
    std::atomic<int> overlaps_{0};
    std::atomic<int> geometry_queries_{0};
};
