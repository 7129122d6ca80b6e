// The upgrade folder and the install lock: what a local path names, the
// folder's own checks, the images kept in it and the room left beside them.
#include "upgrade/upgrade_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "log/log_excerpt.h"
#include "upgrade/log_tag.h"
#include "upgrade/upgrade_managememt.h"

namespace {
namespace fs = std::filesystem;

constexpr char kRefusedNotAbsolute[] = "filepath is not an absolute path";
constexpr char kRefusedNotRegular[] = "filepath is not a regular file";
// Names tried for a folder moved aside before giving up.
constexpr int kMaxAsideNames = 100;
}  // namespace

namespace upgrade_files {

// True when both paths name one file: the same inode, or (for a file not yet
// created) the same normalised path.
bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return false;
    }
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) {
        return true;
    }
    const auto na = std::filesystem::weakly_canonical(a, ec);
    if (ec) {
        return false;
    }
    const auto nb = std::filesystem::weakly_canonical(b, ec);
    return !ec && na == nb;
}

const char* LocalPathRefusal(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return kRefusedNotAbsolute;  // also every path that starts with '-'
    }
    // stat first: opening some devices acts (a watchdog starts counting).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? nullptr : kRefusedNotRegular;
    }
    if (!S_ISREG(st.st_mode)) {
        return kRefusedNotRegular;
    }
    // Then the descriptor decides, in case the entry was swapped meanwhile.
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return errno == ENOENT ? nullptr : kRefusedNotRegular;
    }
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? nullptr : kRefusedNotRegular;
}

int TakeInstallLock(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG_WARN("{} [{}] Cannot create {}: {}", dir, std::strerror(errno));
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        LOG_WARN("{} [{}] Cannot open the install lock {}: {}", path, std::strerror(errno));
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return kLockHeld;
        }
        LOG_WARN("{} [{}] Cannot lock {}: {}", path, std::strerror(err));
        return -1;
    }
    return fd;
}

bool InstallLockHeldElsewhere(const std::string& path) {
    const int fd = TakeInstallLock(path);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd == kLockHeld;
}

}  // namespace upgrade_files

using upgrade_files::InstallLockHeldElsewhere;
using upgrade_files::SameFile;

void UpgradeManagememt::PrepareFolderIfFree() {
    if (!folder_pending_) {
        return;
    }
    // A script started before a restart may still read an image here: touch
    // nothing until its lock is free.
    if (InstallLockHeldElsewhere(paths_.install_lock_file)) {
        if (!folder_held_logged_) {
            folder_held_logged_ = true;
            LOG_WARN("{} [{}] An upgrade script from before still runs; {} is left as it is.",
                     paths_.tmp_dir);
        }
        return;
    }
    folder_pending_ = false;
    EnsureFolder();
    RemoveOldFirmwareFiles();
}

void UpgradeManagememt::EnsureFolder() {
    // Images and descriptions fetched as root are for root only, in a folder
    // nobody else can swap for a link.
    struct stat st {};
    if (::lstat(paths_.tmp_dir.c_str(), &st) == 0 &&
        (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) {
        std::string aside;
        for (int n = 1; n <= kMaxAsideNames && aside.empty(); ++n) {
            const std::string candidate = paths_.tmp_dir + ".moved-" + std::to_string(n);
            struct stat taken {};
            if (::lstat(candidate.c_str(), &taken) != 0 && errno == ENOENT) {
                aside = candidate;
            }
        }
        if (aside.empty() || ::rename(paths_.tmp_dir.c_str(), aside.c_str()) != 0) {
            LOG_ERROR("{} [{}] Create temporary directory {} error: {}", paths_.tmp_dir,
                      "not a directory of the service's own, and it cannot be moved aside");
            return;
        }
        LOG_WARN("{} [{}] {} was not a directory of the service's own; moved aside to {}.",
                 paths_.tmp_dir, aside);
    }
    try {
        if (!fs::exists(fs::symlink_status(paths_.tmp_dir))) {
            fs::create_directories(paths_.tmp_dir);
        }
        fs::permissions(paths_.tmp_dir, fs::perms::owner_all, fs::perm_options::replace);
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR("{} [{}] Create temporary directory {} error: {}", paths_.tmp_dir, e.what());
    }
}

void UpgradeManagememt::RemoveOtherImages(const std::string& keep) {
    const std::string keep_name = fs::path(keep).filename().string();
    std::error_code ec;
    fs::directory_iterator it(paths_.tmp_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code type_ec;
        if (p.extension() == ".resume" && p.stem().string() != keep_name) {
            std::error_code rm_ec;
            fs::remove(p, rm_ec);  // the record of another version's partial
            continue;
        }
        if (p.extension() != ".bin" || p.filename().string() == keep_name ||
            !fs::is_regular_file(fs::symlink_status(p, type_ec)) ||
            (installing_ && SameFile(p.string(), installing_path_))) {
            continue;
        }
        std::error_code rm_ec;
        if (fs::remove(p, rm_ec)) {
            LOG_INFO("{} [{}] Remove old firmware file {}", LogExcerpt(p.filename().string()));
        }
    }
}

bool UpgradeManagememt::HasRoomFor(const FirmwareRecord& rec) {
    struct statvfs vfs {};
    if (::statvfs(paths_.tmp_dir.c_str(), &vfs) != 0) {
        return true;  // the transfer itself will tell
    }
    const std::uint64_t free_bytes =
        static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    // The image's own earlier attempt is rewritten in place.
    struct stat st {};
    const std::uint64_t reused = ::lstat(rec.file_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                     ? static_cast<std::uint64_t>(st.st_size)
                                     : 0;
    const std::uint64_t needed = std::uint64_t{rec.size} + timings_.free_space_margin_bytes;
    if (free_bytes + reused >= needed) {
        return true;
    }
    LOG_ERROR("{} [{}] No room for firmware {}: {} bytes needed with the margin, {} free.",
              LogExcerpt(rec.fullversion), needed, free_bytes + reused);
    return false;
}
