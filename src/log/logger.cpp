#include "log/logger.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "";

// spdlog's rotating file sink behind a lock of our own, so that the exit path
// can flush it and shut it for good under that lock: a line that another
// thread logs afterwards could otherwise half-fill the stdio buffer, spill a
// torn line into the file and leave it there when the process ends.
class SealableRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    SealableRotatingSink(const std::string& path, std::size_t max_size, std::size_t max_files)
        : file_(std::make_shared<spdlog::sinks::rotating_file_sink_st>(path, max_size, max_files,
                                                                       /*rotate_on_open=*/false)) {}

    void Seal() {
        std::lock_guard<std::mutex> lock(mutex_);
        file_->flush();
        sealed_ = true;
    }

protected:
    // base_sink holds mutex_ around each of these.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!sealed_) {
            file_->log(msg);
        }
    }
    void flush_() override {
        if (!sealed_) {
            file_->flush();
        }
    }
    void set_pattern_(const std::string& pattern) override { file_->set_pattern(pattern); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
        file_->set_formatter(std::move(formatter));
    }

private:
    const std::shared_ptr<spdlog::sinks::rotating_file_sink_st> file_;  // guarded by mutex_
    bool sealed_ = false;                                               // guarded by mutex_
};

// The sink of the process logger: written by Init together with process_logger_
// (before any other thread exists), read-only afterwards.
std::shared_ptr<SealableRotatingSink> g_file_sink;
}  // namespace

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
    auto sink =
        std::make_shared<SealableRotatingSink>(path, file_size_mb * 1024 * 1024, file_count);
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    spdlog::initialize_logger(logger);  // registers it with the global level and format
    g_file_sink = sink;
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

void Logger::FlushForExit() {
    if (g_file_sink) {
        g_file_sink->Seal();
        return;
    }
    // spdlog's console sinks share this lock and flush after every line, so
    // holding it leaves only whole lines on stdout.
    spdlog::details::console_mutex::mutex().lock();
    std::fflush(stdout);
}
