// File checks of the upgrade manager: what a path names, and the install
// lock a running upgrade script holds. Plain syscalls, any thread.
#pragma once

#include <string>

namespace upgrade_files {

// What TakeInstallLock returns when another process holds the lock.
inline constexpr int kLockHeld = -2;

// True when both paths name one file: the same inode, or (for a file not yet
// created) the same normalised path.
bool SameFile(const std::string& a, const std::string& b);

// Why a local installation path is refused (the message of the refusal), or
// nullptr. A missing file goes to the script, which reports it; anything that
// exists must be a regular file (a link to one is fine).
const char* LocalPathRefusal(const std::string& path);

// Opens and locks `path` (flock, exclusive) without waiting, creating its
// folder. The locked descriptor (close-on-exec), kLockHeld when another
// process holds it, or -1 when the file cannot be used at all (logged).
int TakeInstallLock(const std::string& path);
bool InstallLockHeldElsewhere(const std::string& path);

}  // namespace upgrade_files
