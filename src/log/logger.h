// Process logger set-up.
//
// Owns: the process logger (static; written once by Init on the main thread
// before any other thread of the service exists, read-only afterwards, so it
// needs no lock). The sinks are thread-safe (one lock per sink), so every
// thread may log at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

class Logger {
public:
    // Creates the rotating file logger and makes it spdlog's default. An
    // entry at `path` that is not a plain file (a link, a FIFO, a directory, a
    // device, a second name of another file) is first renamed to
    // "<path>.aside-<n>" and reported in the fresh file after the Init line.
    // Throws std::runtime_error on an empty name or path, and spdlog's error
    // when the file cannot be opened.
    void Init(const std::string& name, const std::string& path, std::size_t file_size_mb,
              std::size_t file_count);

    // Flushes the process logger, or spdlog's default logger before Init.
    static void Flush();

    // The last call before the process ends without unwinding (_exit): flushes
    // every line logged so far, then keeps any later line, logged by another
    // thread, from reaching the output, so the file (or the console) ends with
    // whole lines only. File mode drops later lines; console mode keeps the
    // console lock, so later lines wait for the exit. Never returns to logging.
    static void FlushForExit();

private:
    static std::shared_ptr<spdlog::logger> process_logger_;
};
