#include "log/logger.h"

#include <iostream>
#include <stdexcept>

#include <spdlog/sinks/rotating_file_sink.h>

#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "";
}

std::shared_ptr<spdlog::logger> Logger::process_logger_;

void Logger::Init(const std::string& name, const std::string& path, std::size_t file_size_mb,
                  std::size_t file_count) {
    if (name.empty() || path.empty()) {
        static const char kMsg[] = "Logger: must specify log file path and name!";
        std::cout << kMsg << std::flush;
        throw std::runtime_error(kMsg);
    }
    // A second Init (tests) replaces the logger of the same name.
    spdlog::drop(name);
    // Appends to an existing file; rotation happens only when a line would
    // push the active file past the limit.
    auto logger = spdlog::rotating_logger_mt(name, path, file_size_mb * 1024 * 1024, file_count,
                                             /*rotate_on_open=*/false);
    process_logger_ = logger;
    spdlog::set_default_logger(logger);
    LOG_INFO("{} [{}] log name: {}, file size: {} MB, count: {}", name, file_size_mb, file_count);
}

void Logger::Flush() {
    if (process_logger_) {
        process_logger_->flush();
    } else {
        spdlog::default_logger()->flush();
    }
}
