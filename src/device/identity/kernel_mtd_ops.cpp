/*
 * Forwards each MtdOps call to one system call and hands back its result, leaving errno as the
 * kernel set it; the two queries translate the kernel's structures into the project's own.
 */
#include "device/identity/kernel_mtd_ops.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

int KernelMtdOps::Open(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int KernelMtdOps::Close(int fd) {
    return ::close(fd);
}

int KernelMtdOps::GetGeometry(int fd, MtdGeometry* out) {
    // The kernel fills a local structure first, so *out stays unchanged when the request fails.
    mtd_info_user info{};
    if (::ioctl(fd, MEMGETINFO, &info) != 0) {
        return -1;
    }
    out->size = info.size;
    out->erasesize = info.erasesize;
    out->writesize = info.writesize;
    return 0;
}

int KernelMtdOps::GetEccCounters(int fd, MtdEccCounters* out) {
    mtd_ecc_stats stats{};
    if (::ioctl(fd, ECCGETSTATS, &stats) != 0) {
        return -1;
    }
    out->corrected = stats.corrected;
    out->failed = stats.failed;
    out->badblocks = stats.badblocks;
    out->bbtblocks = stats.bbtblocks;
    return 0;
}

int KernelMtdOps::GetBadBlock(int fd, std::int64_t offset) {
    // The request takes its offset through a pointer to loff_t, hence the variable of that type.
    loff_t pos = offset;
    return ::ioctl(fd, MEMGETBADBLOCK, &pos);
}

std::int64_t KernelMtdOps::Seek(int fd, std::int64_t offset, int whence) {
    return ::lseek(fd, static_cast<off_t>(offset), whence);
}

ssize_t KernelMtdOps::Read(int fd, void* buf, std::size_t len) {
    return ::read(fd, buf, len);
}
