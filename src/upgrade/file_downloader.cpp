#include "upgrade/file_downloader.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "log/log_excerpt.h"

namespace {
constexpr const char kLogTag[] = "[DOWN]";

constexpr long kConnectTimeoutSeconds = 60;
constexpr long kLowSpeedLimitBytes = 1;
constexpr long kLowSpeedTimeSeconds = 30;
constexpr size_t kCopyChunk = 4096;
constexpr size_t kWriteBuffer = 512 * 1024;

constexpr char kFilePrefix[] = "file://";
// The firmware may sit on an FTP server; nothing may redirect anywhere but
// to the web (a redirect to file:// or to a local service's protocol would
// read the board).
constexpr char kProtocols[] = "http,https,ftp";
constexpr char kRedirectProtocols[] = "http,https";

bool HasTransferPrefix(const std::string& url) {
    for (const char* prefix : {"http://", "https://", "ftp://"}) {
        if (url.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A file:// URL names a local file: it takes the local path, where a FIFO
// or a device is refused before anything reads it (libcurl would block in
// open or read, where no watchdog runs).
std::string LocalSource(const std::string& url) {
    if (url.rfind(kFilePrefix, 0) != 0) {
        return url;
    }
    std::string path = url.substr(sizeof(kFilePrefix) - 1);
    constexpr char kLocalhost[] = "localhost/";
    if (path.rfind(kLocalhost, 0) == 0) {
        path.erase(0, sizeof(kLocalhost) - 2);
    }
    return path;
}

// Watchdog and deadline time: a step of the wall clock (no RTC, then NTP)
// must neither stretch nor cut a transfer.
std::int64_t SteadySeconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.SteadyNow().time_since_epoch())
        .count();
}

// libcurl's exact callback signature; the record was set as its data.
int XferInfoTrampoline(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                       curl_off_t ulnow) {
    return FileDownloader::OnTransferProgress(static_cast<TransferProgress*>(clientp), dltotal,
                                              dlnow, ultotal, ulnow);
}

// Closes a FILE* on every path out of a scope.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) {
            std::fclose(f);
        }
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens `path` for writing from the start, owner-only: images and
// descriptions are root's business. A link planted at the path is refused
// rather than followed.
FilePtr OpenOutput(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // A file left by an earlier release keeps its old mode unless narrowed.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
    }
    return FilePtr(f);
}

// Closes the file and says whether everything written reached the kernel.
bool CloseWritten(FilePtr& f) {
    FILE* raw = f.release();
    const bool flushed = std::fflush(raw) == 0 && !std::ferror(raw);
    return std::fclose(raw) == 0 && flushed;
}

// Where libcurl's body bytes go: the output file, up to an optional limit.
struct OutputSink {
    FILE* file = nullptr;
    std::int64_t written = 0;
    std::int64_t max_bytes = DownloadLimits::kNoLimit;
    bool too_long = false;
};

size_t WriteTrampoline(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<OutputSink*>(userdata);
    const size_t n = size * count;
    if (sink->max_bytes >= 0 && sink->written + static_cast<std::int64_t>(n) > sink->max_bytes) {
        sink->too_long = true;
        return 0;  // anything but n ends the transfer with a write error
    }
    const size_t w = std::fwrite(data, 1, n, sink->file);
    sink->written += static_cast<std::int64_t>(w);
    return w;
}

// Size of a regular file at `path`, or -1 (the copy then reports why).
std::int64_t LocalLength(const std::string& path) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
        return -1;  // not opened: opening some devices acts
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace

FileDownloader::FileDownloader(const std::string& name, const Clock& clock)
    : name_(name), clock_(clock) {
    LOG_INFO("{} [{}] FileDownloader module '{}' initialization.", name_);
    // Once per process: libcurl's global set-up is not thread-safe, and
    // downloaders run on several threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

FileDownloader::~FileDownloader() = default;

int FileDownloader::Download(const std::string& url, const std::string& path,
                             ProgressFunction progress, double timeout, DownloadLimits limits) {
    if (!HasTransferPrefix(url)) {
        const std::string source = LocalSource(url);
        if (limits.max_bytes >= 0 && LocalLength(source) > limits.max_bytes) {
            LOG_ERROR("{} [{}] {}: {} is longer than {} bytes", name_, LogExcerpt(source),
                      limits.max_bytes);
            return kDownloadTooLong;
        }
        return CopyLocalFile(source, path, progress, limits.max_bytes) ? kDownloadOk
                                                                       : kDownloadFailed;
    }

    CURL* curl = curl_easy_init();
    if (!curl) {
        LOG_ERROR("{} [{}] {}: curl_easy_init failed", name_);
        return kDownloadFailed;
    }
    FilePtr out = OpenOutput(path);
    if (!out) {
        LOG_ERROR("{} [{}] {}: cannot open {} for writing", name_, path);
        curl_easy_cleanup(curl);
        return kDownloadFailed;
    }

    // libcurl hands over at most 16 KiB per write; a larger stdio buffer
    // turns those into far fewer write() calls on the image file.
    std::setvbuf(out.get(), nullptr, _IOFBF, kWriteBuffer);

    TransferProgress record;
    record.progress = std::move(progress);
    record.timeout = timeout;
    record.clock = &clock_;
    record.last_change_second = SteadySeconds(clock_);
    if (limits.deadline_seconds > 0) {
        record.deadline_second = record.last_change_second + limits.deadline_seconds;
    }
    OutputSink sink;
    sink.file = out.get();
    sink.max_bytes = limits.max_bytes;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteTrampoline);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &XferInfoTrampoline);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &record);

    CURLcode res = curl_easy_perform(curl);
    const bool closed = CloseWritten(out);
    curl_easy_cleanup(curl);

    if (res == CURLE_ABORTED_BY_CALLBACK) {
        if (record.deadline_second > 0 && SteadySeconds(clock_) >= record.deadline_second) {
            LOG_ERROR("{} [{}] {}: transfer of {} aborted, not done within {} seconds", name_,
                      LogExcerpt(url), limits.deadline_seconds);
        } else {
            LOG_ERROR("{} [{}] {}: transfer of {} aborted, no data for {} seconds", name_,
                      LogExcerpt(url), timeout);
        }
        return kDownloadAborted;
    }
    if (sink.too_long) {
        LOG_ERROR("{} [{}] {}: transfer of {} stopped, longer than {} bytes", name_,
                  LogExcerpt(url), limits.max_bytes);
        return kDownloadTooLong;
    }
    if (res != CURLE_OK) {
        LOG_ERROR("{} [{}] {}: transfer of {} failed: {}", name_, LogExcerpt(url),
                  curl_easy_strerror(res));
        return kDownloadFailed;
    }
    if (!closed) {
        LOG_ERROR("{} [{}] {}: cannot write {}: {}", name_, path, std::strerror(errno));
        return kDownloadFailed;
    }
    return kDownloadOk;
}

int FileDownloader::OnTransferProgress(TransferProgress* record, std::int64_t total,
                                       std::int64_t now_bytes, std::int64_t /*upload_total*/,
                                       std::int64_t /*upload_now*/) {
    const std::int64_t now = SteadySeconds(*record->clock);
    // A server that drips bytes keeps the stall watchdog quiet; the deadline
    // bounds the whole transfer.
    if (record->deadline_second > 0 && now >= record->deadline_second) {
        return 1;
    }
    if (now_bytes == record->last_bytes) {
        return static_cast<double>(now - record->last_change_second) > record->timeout ? 1 : 0;
    }
    record->last_bytes = now_bytes;
    record->last_change_second = now;

    if (!record->progress || total <= 0 || now == record->last_report_second) {
        return 0;
    }
    record->last_report_second = now;
    record->progress(static_cast<double>(now_bytes) / static_cast<double>(total) * 100.0,
                     static_cast<double>(now_bytes), static_cast<double>(total));
    return 0;
}

bool FileDownloader::CopyLocalFile(const std::string& source, const std::string& destination,
                                   const ProgressFunction& progress, std::int64_t max_bytes) {
    // Devices are refused before an open (opening some acts, a watchdog
    // starts counting); O_NONBLOCK: opening a FIFO swapped in meanwhile must
    // not hang the thread before the type check below refuses it.
    struct stat named {};
    if (::stat(source.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        LOG_ERROR("{} [{}] {}: {} is not a regular file", name_, LogExcerpt(source));
        return false;
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("{} [{}] {}: cannot open {} for reading", name_, LogExcerpt(source));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERROR("{} [{}] {}: {} is not a regular file", name_, LogExcerpt(source));
        ::close(fd);
        return false;
    }
    FilePtr in(::fdopen(fd, "rb"));
    if (!in) {
        ::close(fd);
        LOG_ERROR("{} [{}] {}: cannot open {} for reading", name_, LogExcerpt(source));
        return false;
    }
    const off_t length = st.st_size;
    if (max_bytes >= 0 && length > max_bytes) {
        LOG_ERROR("{} [{}] {}: {} is longer than {} bytes", name_, LogExcerpt(source), max_bytes);
        return false;
    }
    FilePtr out = OpenOutput(destination);
    if (!out) {
        LOG_ERROR("{} [{}] {}: cannot open {} for writing", name_, destination);
        return false;
    }
    if (length <= 0) {
        return CloseWritten(out);
    }

    char buf[kCopyChunk];
    std::int64_t copied = 0;
    std::int64_t last_second = -1;
    while (true) {
        const size_t n = std::fread(buf, 1, sizeof(buf), in.get());
        if (n == 0) {
            break;
        }
        // A file that grows while it is copied must not run past its length.
        if (copied + static_cast<std::int64_t>(n) > length ||
            std::fwrite(buf, 1, n, out.get()) != n) {
            LOG_ERROR("{} [{}] {}: copy of {} to {} failed after {} bytes", name_,
                      LogExcerpt(source), destination, copied);
            return false;
        }
        copied += static_cast<std::int64_t>(n);
        if (progress) {
            const std::int64_t now = SteadySeconds(clock_);
            if (now != last_second) {
                last_second = now;
                progress(static_cast<double>(copied) / static_cast<double>(length) * 100.0,
                         static_cast<double>(copied), static_cast<double>(length));
            }
        }
    }
    // A read error (an I/O fault) ends the loop early: report it instead of
    // passing a short copy off as complete.
    if (std::ferror(in.get())) {
        LOG_ERROR("{} [{}] {}: read error on {} after {} bytes", name_, LogExcerpt(source), copied);
        return false;
    }
    if (!CloseWritten(out)) {
        LOG_ERROR("{} [{}] {}: cannot write {}: {}", name_, destination, std::strerror(errno));
        return false;
    }
    if (progress) {
        progress(100.0, static_cast<double>(length), static_cast<double>(length));
    }
    return true;
}
