/*
 * Writes, replaces, copies and reads files through POSIX calls, reporting a failed call as an
 * errno or a result value. A replacement goes into a randomly named file beside the target and is
 * renamed over it; the cleanup later finds abandoned ones by the same name pattern. A copy
 * measures the source, opens the target, moves chunks and finishes, while one CopyResult carries
 * the length, the progress and the first failure along. Both paths share WriteAll and a close that
 * keeps an earlier error, and when durable both sync the file before its directory.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

namespace {

std::string Describe(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

constexpr std::size_t kSuffixLength = 8;  // "<target>.<8 letters or digits>"

std::string RandomSuffix() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, so concurrent callers share no state and need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    // Both bounds are inclusive and sizeof counts the closing NUL: 62 characters give 63, so the
    // last index is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    std::string suffix(kSuffixLength, 'x');
    for (char& c : suffix) {
        c = kChars[pick(generator)];
    }
    return suffix;
}

// Must accept whatever RandomSuffix can produce: a change to its alphabet or length belongs here
// too. For the target "date" a match has 4 + 1 + 8 = 13 characters, such as "date.aB3dE6gH".
bool IsReplaceLeftover(const std::string& name, const std::string& target_name) {
    // The length is compared first, which keeps the index of the dot within the name.
    if (name.size() != target_name.size() + 1 + kSuffixLength ||
        name.compare(0, target_name.size(), target_name) != 0 || name[target_name.size()] != '.') {
        return false;
    }
    for (std::size_t i = target_name.size() + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Creates a fresh file beside `path` under a name nobody can have planted:
// no existing file or link is ever opened. The descriptor, or -1 with errno.
int CreateBeside(const std::string& path, mode_t mode, std::string* temp_path) {
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        *temp_path = path + "." + RandomSuffix();
        fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a taken name is worth another try with a new suffix. Any other error would repeat,
        // so the loop ends with errno still set for the caller.
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    return fd;
}

// close(2) that reports the first error: `error` if set, else close's own.
int CloseKeepingError(int fd, int error) {
    if (::close(fd) != 0 && error == 0) {
        return errno;
    }
    return error;
}

// The open source of a copy, measured (length in the result, permission bits
// in *mode), or the failed step.
CopyResult MeasureSource(int fd, const CopyOptions& options, mode_t* mode) {
    CopyResult result;
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        result.step = CopyStep::kOpenSource;
        result.error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        result.step = CopyStep::kNotRegular;
        result.error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    } else if (options.max_bytes >= 0 && info.st_size > options.max_bytes) {
        result.step = CopyStep::kTooLong;
        result.error = EFBIG;
    }
    // The length is filled in for a refused source as well, so a kTooLong result still tells how
    // long the file was.
    result.length = fd < 0 ? 0 : static_cast<std::int64_t>(info.st_size);
    *mode = info.st_mode & 0777;
    return result;
}

// The two ways differ in the final mode. With 0664 and a umask of 022, an exclusive target gets
// 0644, while OpenForOverwrite sets 0664 with fchmod.
int OpenTarget(const std::string& to, const CopyOptions& options, mode_t source_mode) {
    const mode_t mode = options.mode.value_or(source_mode);
    if (!options.exclusive) {
        return OpenForOverwrite(to, mode);
    }
    return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Copies up to the source's length in chunks; fills step, error and copied.
void CopyChunks(int in, int out, const CopyOptions& options, CopyResult* result) {
    // A chunk size of zero is raised to one: a read into an empty buffer returns 0 and would pass
    // for the end of the file.
    std::vector<char> buffer(options.chunk_bytes > 0 ? options.chunk_bytes : 1);
    for (;;) {
        // At its own offsets: a caller's descriptor keeps its position.
        const ssize_t n = ::pread(in, buffer.data(), buffer.size(), result->copied);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result->step = CopyStep::kRead;
            result->error = errno;
            return;
        }
        // End of file leaves step at kDone, which lets CopyFileFrom go on to FinishCopy.
        if (n == 0) {
            return;
        }
        // Checked before the write, so the target never gets more than the measured length. With
        // length 100 and chunks of 64, a second read of 40 makes 104: the copy fails with copied
        // still at 64.
        if (result->copied + n > result->length) {
            result->step = CopyStep::kSourceGrew;
            result->error = EIO;
            return;
        }
        if (const int error = WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) {
            result->step = CopyStep::kWrite;
            result->error = error;
            return;
        }
        // Counted once the whole chunk is written; after a failed write, copied leaves out any
        // part of that chunk that got through.
        result->copied += n;
        if (options.progress) {
            options.progress(result->copied, result->length);
        }
    }
}

// Syncs (when durable) and closes the copy; 0 or the first errno.
int FinishCopy(int out, const std::string& to, const CopyOptions& options) {
    int error = 0;
    // A failed fsync does not return early, since the descriptor must still be closed; its errno
    // then wins over one from close.
    if (options.durable && ::fsync(out) != 0) {
        error = errno;
    }
    // A delayed write error may only show here.
    error = CloseKeepingError(out, error);
    if (error == 0 && options.durable) {
        error = SyncDirectory(DirectoryOf(to));
    }
    return error;
}

}  // namespace

int WriteAll(int fd, const char* data, std::size_t size) {
    // A short write moves the window on: if 6 of 10 bytes are taken, the next call offers the
    // remaining 4. A size of zero succeeds without calling write.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int OpenForOverwrite(const std::string& path, mode_t mode) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    // The umask narrows the mode of a new file, and an existing file keeps its old bits. fchmod
    // brings both to exactly `mode`.
    if (fd >= 0 && ::fchmod(fd, mode) != 0) {
        // Saved first because close may overwrite errno, which the caller reads.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int OpenForAppend(const std::string& path, mode_t mode) {
    // Without O_CREAT a missing file fails here with ENOENT instead of starting an empty one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, mode) != 0)) {
        // A file of the wrong type fails no call and so sets no errno; EINVAL is reported for it.
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/a" the slash is at 0 and substr would give an empty string, which names no directory;
    // "/tmp/a" gives "/tmp".
    return slash == 0 ? "/" : path.substr(0, slash);
}

int SyncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (error == EINVAL) {
        error = 0;
    }
    return CloseKeepingError(fd, error);
}

// The rename is the turning point: until it succeeds the target is untouched and each failure
// removes the fresh file. That file must sit in the target's directory, because rename cannot
// cross file systems.
ReplaceFileResult ReplaceFile(const std::string& path, const std::string& content,
                              const ReplaceFileOptions& options, std::string* error) {
    auto fail = [&](ReplaceFileResult result, const char* step, int err) {
        if (error) {
            *error = Describe(step, err);
        }
        return result;
    };
    // The mode is filtered by the umask, as for any file the process creates.
    std::string temp_path;
    const int fd = CreateBeside(path, options.mode, &temp_path);
    if (fd < 0) {
        return fail(ReplaceFileResult::kOpenFailed, "create", errno);
    }
    // Takes the errno as an argument, so it is read before unlink can change it.
    auto discard = [&](const char* step, int err) {
        ::unlink(temp_path.c_str());
        return fail(ReplaceFileResult::kWriteFailed, step, err);
    };
    if (const int err = WriteAll(fd, content.data(), content.size()); err != 0) {
        ::close(fd);
        return discard("write", err);
    }
    // Without this sync the rename could reach the disk before the data, and a power cut would
    // leave a short or empty file under the final name.
    if (options.durable && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return discard("fsync", err);
    }
    // Closed before the rename so that a write error reported only by close still keeps the old
    // content in place.
    if (const int err = CloseKeepingError(fd, 0); err != 0) {
        return discard("close", err);
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        return discard("rename", errno);
    }
    if (options.durable) {
        // The new content is in place; only its survival of a power cut is
        // in doubt, and the next write tries again.
        if (const int err = SyncDirectory(DirectoryOf(path))) {
            // Calls fail and not discard, since the temporary name no longer exists after the
            // rename.
            return fail(ReplaceFileResult::kWriteFailed, "fsync directory", err);
        }
    }
    return ReplaceFileResult::kOk;
}

CopyResult CopyFile(const std::string& from, const std::string& to, const CopyOptions& options) {
    // O_NONBLOCK: a FIFO without a writer must not hang the open before the
    // type check refuses it.
    const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        CopyResult result;
        result.step = CopyStep::kOpenSource;
        result.error = errno;
        return result;
    }
    const CopyResult result = CopyFileFrom(in, to, options);
    ::close(in);
    return result;
}

// The source is measured before the target is opened, so a refused source costs nothing even in
// overwrite mode, where opening already truncates. The caller's descriptor is left open on every
// path.
CopyResult CopyFileFrom(int from, const std::string& to, const CopyOptions& options) {
    mode_t source_mode = 0;
    CopyResult result = MeasureSource(from, options, &source_mode);
    if (!result.ok()) {
        return result;
    }
    const int out = OpenTarget(to, options, source_mode);
    if (out < 0) {
        result.step = CopyStep::kOpenTarget;
        result.error = errno;
        return result;
    }
    CopyChunks(from, out, options, &result);
    // Syncing is for a complete copy. After a failed one the target is just closed, and the error
    // already in the result stands.
    if (result.ok()) {
        if (const int error = FinishCopy(out, to, options)) {
            result.step = CopyStep::kFinish;
            result.error = error;
        }
    } else {
        ::close(out);
    }
    // A failed open of the target returned earlier, so a file that existed before an exclusive
    // copy never gets here.
    if (!result.ok() && options.exclusive) {
        ::unlink(to.c_str());  // created by this call: no partial copy under its name
    }
    return result;
}

FirstLineResult ReadFirstLine(const std::string& path, std::string* line) {
    std::ifstream in(path);
    if (!in.is_open()) {
        return FirstLineResult::kCannotOpen;
    }
    // A file holding just a line feed counts as kRead with an empty line; a last line without a
    // line feed is read as well.
    return std::getline(in, *line) ? FirstLineResult::kRead : FirstLineResult::kEmpty;
}

// A fresh file that a running ReplaceFile has not renamed yet matches too, so call this while
// nobody is writing the targets.
std::vector<std::string> RemoveReplaceLeftovers(const std::vector<std::string>& targets) {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    for (const std::string& target : targets) {
        const fs::path path(target);
        std::error_code ec;
        // A directory that cannot be opened sets ec, which skips this target and lets the next one
        // proceed.
        fs::directory_iterator it(path.parent_path(), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            if (!IsReplaceLeftover(entry.filename().string(), path.filename().string())) {
                continue;
            }
            // The name alone proves little in a shared directory, so type and owner are checked on
            // the entry itself, not on what a link points to.
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != ::geteuid()) {
                continue;
            }
            if (::unlink(entry.c_str()) == 0) {
                removed.push_back(entry.string());
            }
        }
    }
    return removed;
}
