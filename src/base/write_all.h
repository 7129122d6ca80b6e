// Writes a whole buffer to a file descriptor, across short writes and EINTR.
// Threads: any; touches only `fd`.
#pragma once

#include <cstddef>

// 0 when all `size` bytes were written, else the errno of the failed write.
int WriteAll(int fd, const char* data, std::size_t size);
