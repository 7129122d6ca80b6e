#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/details/console_globals.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "log/log.h"

namespace {
constexpr const char kLogTag[] = "";

// The rotating log file, written as spdlog's rotating file sink writes it
// (same names, same size rule, buffered until a flush), but opened the way a
// file written by root must be: never through a link planted at its name
// (O_NOFOLLOW), only a regular file, appended to (O_APPEND), and not inherited
// by the board scripts the service runs (O_CLOEXEC). The mode is what any
// file the process creates gets (0644 before the umask).
//
// The exit path flushes and shuts it for good under the sink's lock: a line
// that another thread logs afterwards could otherwise half-fill the stdio
// buffer, spill a torn line into the file and leave it there when the
// process ends.
class SealableRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    SealableRotatingSink(const std::string& path, std::size_t max_size, std::size_t max_files)
        : path_(path), max_size_(max_size), max_files_(max_files) {
        Open(/*truncate=*/false);
    }
    ~SealableRotatingSink() override {
        if (file_) {
            std::fclose(file_);
        }
    }

    // Never throws: it is the last call before the process ends.
    void Seal() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sealed_ && file_ && std::fflush(file_) != 0) {
            std::fprintf(stderr, "Failed flush to file %s\n", path_.c_str());
        }
        sealed_ = true;
    }

protected:
    // base_sink holds mutex_ around each of these.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (sealed_) {
            return;
        }
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::size_t new_size = current_size_ + formatted.size();
        if (new_size > max_size_) {
            Flush();
            if (current_size_ > 0) {
                Rotate();
                new_size = formatted.size();
            }
        }
        if (!file_) {
            Open(/*truncate=*/false);
        }
        if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size()) {
            spdlog::throw_spdlog_ex("Failed writing to file " + path_, errno);
        }
        current_size_ = new_size;
    }
    void flush_() override {
        if (!sealed_) {
            Flush();
        }
    }

private:
    void Open(bool truncate) {
        spdlog::details::os::create_dir(spdlog::details::os::dir_name(path_));
        // O_NONBLOCK only for the open: a FIFO planted at the name must not
        // stall start-up; it is refused below.
        const int fd =
            ::open(path_.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0) {
            spdlog::throw_spdlog_ex("Failed opening file " + path_ + " for writing", errno);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            spdlog::throw_spdlog_ex("Failed opening file " + path_ + ": not a regular file");
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            (truncate && ::ftruncate(fd, 0) != 0)) {
            const int err = errno;
            ::close(fd);
            spdlog::throw_spdlog_ex("Failed opening file " + path_, err);
        }
        std::FILE* file = ::fdopen(fd, "a");
        if (!file) {
            const int err = errno;
            ::close(fd);
            spdlog::throw_spdlog_ex("Failed opening file " + path_, err);
        }
        file_ = file;
        current_size_ = truncate ? 0 : static_cast<std::size_t>(st.st_size);
    }

    void Flush() {
        if (file_ && std::fflush(file_) != 0) {
            spdlog::throw_spdlog_ex("Failed flush to file " + path_, errno);
        }
    }

    void Close() {
        if (!file_) {
            return;
        }
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) {
            spdlog::throw_spdlog_ex("Failed closing file " + path_, errno);
        }
    }

    // system_mgmt.log -> system_mgmt.1.log -> ... -> system_mgmt.<max>.log;
    // rename replaces a name and never follows a link at either end.
    void Rotate() {
        using spdlog::sinks::rotating_file_sink_st;
        Close();
        for (std::size_t i = max_files_; i > 0; --i) {
            const std::string source = rotating_file_sink_st::calc_filename(path_, i - 1);
            if (!spdlog::details::os::path_exists(source)) {
                continue;
            }
            const std::string target = rotating_file_sink_st::calc_filename(path_, i);
            (void)spdlog::details::os::remove(target);
            if (spdlog::details::os::rename(source, target) != 0) {
                const int err = errno;
                // Start afresh anyway, so the file cannot grow past its limit.
                Open(/*truncate=*/true);
                spdlog::throw_spdlog_ex(
                    "rotating_file_sink: failed renaming " + source + " to " + target, err);
            }
        }
        Open(/*truncate=*/true);
    }

    const std::string path_;
    const std::size_t max_size_;
    const std::size_t max_files_;
    std::FILE* file_ = nullptr;     // guarded by mutex_
    std::size_t current_size_ = 0;  // guarded by mutex_
    bool sealed_ = false;           // guarded by mutex_
};

// The sink of the process logger: written by Init together with process_logger_
// (before any other thread exists), read-only afterwards.
std::shared_ptr<SealableRotatingSink> g_file_sink;

const char* KindOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return "symbolic link";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "FIFO";
    }
    if (S_ISDIR(st.st_mode)) {
        return "directory";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "socket";
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return "device";
    }
    if (S_ISREG(st.st_mode)) {
        return "file with a second name";
    }
    return "special file";
}

// Anything at the log path but a plain file of its own (a link, a FIFO, a
// directory, a device, a hard link to another file) is renamed to a free
// "<path>.aside-<n>" name, so that the sink makes a fresh file instead of
// failing start-up or writing where the entry points. Returns what was done,
// for the log once it is open; empty when nothing was in the way.
std::string MoveAsideUnlessPlainFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink <= 1)) {
        return {};
    }
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = path + ".aside-" + std::to_string(n);
        struct stat taken {};
        if (::lstat(aside.c_str(), &taken) == 0) {
            continue;
        }
        // rename moves the entry itself, never what a link points to.
        if (::rename(path.c_str(), aside.c_str()) == 0) {
            return std::string("a ") + KindOf(st) + " at " + path + " was moved aside to " + aside;
        }
        break;
    }
    // The sink's open refuses the entry and start-up ends with that error.
    return {};
}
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
    // push the active file past the limit. An entry planted again between the
    // move and the open is moved aside again, a bounded number of times.
    std::vector<std::string> moved;
    std::shared_ptr<SealableRotatingSink> sink;
    for (int attempt = 1; !sink; ++attempt) {
        if (std::string note = MoveAsideUnlessPlainFile(path); !note.empty()) {
            moved.push_back(std::move(note));
        }
        try {
            sink = std::make_shared<SealableRotatingSink>(path, file_size_mb * 1024 * 1024,
                                                          file_count);
        } catch (const spdlog::spdlog_ex&) {
            if (attempt == 3) {
                throw;
            }
        }
    }
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    spdlog::initialize_logger(logger);  // registers it with the global level and format
    g_file_sink = sink;
    process_logger_ = logger;
    spdlog::set_default_logger(logger);
    LOG_INFO("{} [{}] log name: {}, file size: {} MB, count: {}", name, file_size_mb, file_count);
    for (const std::string& note : moved) {
        LOG_WARN("{} [{}] {}", note);
    }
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
