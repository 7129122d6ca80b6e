// Replaces a whole small file by writing a fresh file beside it and renaming
// it over the old one. The fresh file is created exclusively under a random
// name (never opened through an existing name, so a link planted at either
// name is never written through), and the rename swaps the directory entry:
// a link at the final name is replaced, its target is left alone, and a
// reader sees the old content or the new one, never a short file.
// Used for files that other processes read (identity files in /tmp, the date
// record). Stateless; callable from any thread.
#pragma once

#include <sys/types.h>

#include <string>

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

// On failure the fresh file is removed and `error` (if given) says why.
ReplaceFileResult ReplaceFile(const std::string& path, const std::string& content,
                              const ReplaceFileOptions& options, std::string* error = nullptr);
