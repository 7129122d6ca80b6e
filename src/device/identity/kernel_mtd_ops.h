// The MTD calls made on the kernel's /dev/mtdN devices: the only file that
// includes the MTD user interface. Stateless, so one instance serves every
// thread.
#pragma once

#include "device/identity/mtd_ops.h"

class KernelMtdOps : public MtdOps {
public:
    int Open(const std::string& path) override;
    int Close(int fd) override;
    int GetGeometry(int fd, MtdGeometry* out) override;
    int GetEccCounters(int fd, MtdEccCounters* out) override;
    int GetBadBlock(int fd, std::int64_t offset) override;
    std::int64_t Seek(int fd, std::int64_t offset, int whence) override;
    ssize_t Read(int fd, void* buf, std::size_t len) override;
};
