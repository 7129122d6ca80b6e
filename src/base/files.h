// The service's own file writes and reads, each done one way: replacing a
// small file by a rename, syncing a directory, copying a file, reading the
// first line of a file. The raw open/rename/fsync calls on the service's
// files live here, so the rules (no link followed, no partial file left under
// a final name, which sync failures count) are written once.
// Threads: any; every call works on its own descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// 0 when all `size` bytes were written to `fd` (across short writes and
// EINTR), else the errno of the failed write.
int WriteAll(int fd, const char* data, std::size_t size);

// The directory part of `path`: "." for a bare name, "/" for a top-level one.
std::string DirectoryOf(const std::string& path);

// Opens `path` for writing from its start: created with `mode` (through the
// umask) or truncated, never through a link planted at the name (O_NOFOLLOW),
// and an existing file set to `mode`, so an old wider mode does not survive.
// Close-on-exec; the descriptor, or -1 with errno.
int OpenForOverwrite(const std::string& path, mode_t mode);
// The same for continuing a partial file: an existing regular file opened
// for writing at its end, never truncated, never created.
int OpenForAppend(const std::string& path, mode_t mode);

// Puts the directory entries of `dir` on the disk: 0 or the errno of the
// failed open or fsync. EINVAL counts as done: the file system cannot sync a
// directory, and the files in it were synced on their own.
int SyncDirectory(const std::string& dir);

// ---------------------------------------------------------------------------
// Replacing a whole small file that other processes read (identity files in
// /tmp, the date record). A fresh file is created exclusively beside the
// target under a random name (never opened through an existing name, so a
// link planted at either name is never written through) and renamed over
// it: a link at the final name is replaced, its target is left alone, and a
// reader sees the old content or the new one, never a short file.

enum class ReplaceFileResult {
    kOk,
    kOpenFailed,   // the fresh file could not be created beside the target
    kWriteFailed,  // writing, syncing, closing or renaming failed; target unchanged
};

struct ReplaceFileOptions {
    mode_t mode = 0644;  // before the umask, as open(2) applies it
    // fsync the file before the rename and the directory after it, so that
    // after a power cut the target holds the old content or the new one.
    bool durable = false;
};

// On failure the fresh file is removed and `error` (if given) says why, as
// "<step>: <strerror>".
ReplaceFileResult ReplaceFile(const std::string& path, const std::string& content,
                              const ReplaceFileOptions& options, std::string* error = nullptr);

// A power cut or a kill between ReplaceFile's write and its rename leaves the
// fresh file behind. Removes those of each target (regular files of this
// user only, never through a link) and returns their paths.
std::vector<std::string> RemoveReplaceLeftovers(const std::vector<std::string>& targets);

// ---------------------------------------------------------------------------
// Copying a regular file (an archive to the USB disk, a local firmware image
// into the upgrade directory). The source is opened without blocking and
// must be a regular file (a FIFO or a device would block or never end); the
// copy takes the length the source had when opened and fails if it grows.

struct CopyOptions {
    static constexpr std::int64_t kNoLimit = -1;

    // true: the target must not exist yet (an existing one is an error and
    // stays untouched), and a target this call created is removed again when
    // anything fails, so no partial copy passes for a whole one.
    // false: the target is opened with OpenForOverwrite; a failed copy leaves
    // what it got.
    bool exclusive = true;
    // The target's mode; unset: the source's permission bits.
    std::optional<mode_t> mode;
    // A longer source fails before the target is opened.
    std::int64_t max_bytes = kNoLimit;
    // fsync the copy and its directory (SyncDirectory's rule) before success.
    bool durable = false;
    std::size_t chunk_bytes = std::size_t{256} * 1024;
    // After each chunk: (bytes copied so far, the source's length).
    std::function<void(std::int64_t, std::int64_t)> progress;
};

enum class CopyStep {
    kDone,
    kOpenSource,  // cannot open or stat the source
    kNotRegular,  // error EISDIR for a directory, EINVAL otherwise
    kTooLong,     // over max_bytes; error EFBIG
    kOpenTarget,  // cannot create or open the target
    kRead,
    kWrite,
    kSourceGrew,  // more bytes than the source had when opened; error EIO
    kFinish,      // fsync or close of the copy, or sync of its directory
};

struct CopyResult {
    CopyStep step = CopyStep::kDone;  // the step that failed
    int error = 0;                    // its errno
    std::int64_t copied = 0;          // bytes written to the target
    std::int64_t length = 0;          // the source's length when opened
    bool ok() const { return step == CopyStep::kDone; }
};

CopyResult CopyFile(const std::string& from, const std::string& to, const CopyOptions& options);
// The same from a descriptor the caller opened (and closes): read from its
// start at explicit offsets, so its file position stays where it was.
CopyResult CopyFileFrom(int from, const std::string& to, const CopyOptions& options);

// ---------------------------------------------------------------------------
// The first line of a small text file (/etc/VERSION, a sysfs attribute).

enum class FirstLineResult {
    kRead,        // *line holds the first line, without its line feed
    kCannotOpen,  // *line untouched
    kEmpty,       // the file holds nothing; *line empty
};

FirstLineResult ReadFirstLine(const std::string& path, std::string* line);
