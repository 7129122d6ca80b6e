#include "device/identity/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/write_all.h"

namespace {

std::string Describe(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RandomSuffix() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    std::string suffix(8, 'x');
    for (char& c : suffix) {
        c = kChars[pick(generator)];
    }
    return suffix;
}

// 0 or the errno of the failed step.
int SyncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    return ::close(fd) == 0 ? err : (err ? err : errno);
}

}  // namespace

ReplaceFileResult ReplaceFile(const std::string& path, const std::string& content,
                              const ReplaceFileOptions& options, std::string* error) {
    auto fail = [&](ReplaceFileResult result, const char* step, int err) {
        if (error) {
            *error = Describe(step, err);
        }
        return result;
    };
    // Created exclusively under a name nobody can have planted: no existing
    // file or link is ever opened. The mode is filtered by the umask, as for
    // any file the process creates.
    std::string temp_path;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp_path = path + "." + RandomSuffix();
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return fail(ReplaceFileResult::kOpenFailed, "create", errno);
    }
    auto discard = [&](const char* step, int err) {
        ::unlink(temp_path.c_str());
        return fail(ReplaceFileResult::kWriteFailed, step, err);
    };
    if (const int err = WriteAll(fd, content.data(), content.size()); err != 0) {
        ::close(fd);
        return discard("write", err);
    }
    if (options.durable && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return discard("fsync", err);
    }
    // A delayed write error may only show here.
    if (::close(fd) != 0) {
        return discard("close", errno);
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        return discard("rename", errno);
    }
    if (options.durable) {
        // The new content is in place; only its survival of a power cut is
        // in doubt, and the next write tries again.
        if (const int err = SyncDirectory(DirectoryOf(path))) {
            return fail(ReplaceFileResult::kWriteFailed, "fsync directory", err);
        }
    }
    return ReplaceFileResult::kOk;
}
