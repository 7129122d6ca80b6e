#include "upgrade/file_downloader.h"

#include <curl/curl.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "log/log.h"
#include "log/log_excerpt.h"

namespace {
constexpr const char kLogTag[] = "[DOWN]";

constexpr long kConnectTimeoutSeconds = 60;
constexpr long kLowSpeedLimitBytes = 1;
constexpr long kLowSpeedTimeSeconds = 30;
constexpr size_t kCopyChunk = 4096;
constexpr mode_t kOutputMode = 0600;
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

// Opens `path` for writing from the start, owner-only (an old file narrowed
// too): images and descriptions are root's business. A link planted at the
// path is refused rather than followed.
FilePtr OpenOutput(const std::string& path) {
    const int fd = OpenForOverwrite(path, kOutputMode);
    if (fd < 0) {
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

}  // namespace

FileDownloader::FileDownloader(const std::string& name, Clock& clock) : name_(name), clock_(clock) {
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
        return CopyLocal(LocalSource(url), path, progress, limits.max_bytes);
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

    TransferProgress record(clock_);
    record.progress = std::move(progress);
    record.timeout = timeout;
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
    const std::int64_t now = SteadySeconds(record->clock);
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
    return CopyLocal(source, destination, progress, max_bytes) == kDownloadOk;
}

int FileDownloader::CopyLocal(const std::string& source, const std::string& destination,
                              const ProgressFunction& progress, std::int64_t max_bytes) {
    // Opened as OpenOutput opens a download. Small chunks keep the progress
    // reports fine-grained.
    CopyOptions copy;
    copy.exclusive = false;
    copy.mode = kOutputMode;
    copy.max_bytes = max_bytes;
    copy.chunk_bytes = kCopyChunk;
    std::int64_t last_second = -1;
    if (progress) {
        copy.progress = [&](std::int64_t copied, std::int64_t length) {
            const std::int64_t now = SteadySeconds(clock_);
            if (now != last_second) {
                last_second = now;
                progress(static_cast<double>(copied) / static_cast<double>(length) * 100.0,
                         static_cast<double>(copied), static_cast<double>(length));
            }
        };
    }
    const CopyResult result = CopyFile(source, destination, copy);
    if (!result.ok()) {
        LogCopyFailure(source, destination, max_bytes, result);
        return result.step == CopyStep::kTooLong ? kDownloadTooLong : kDownloadFailed;
    }
    if (progress && result.length > 0) {
        const double length = static_cast<double>(result.length);
        progress(100.0, length, length);
    }
    return kDownloadOk;
}

void FileDownloader::LogCopyFailure(const std::string& source, const std::string& destination,
                                    std::int64_t max_bytes, const CopyResult& result) const {
    switch (result.step) {
        case CopyStep::kDone:
            break;
        case CopyStep::kOpenSource:
            LOG_ERROR("{} [{}] {}: cannot open {} for reading", name_, LogExcerpt(source));
            break;
        case CopyStep::kNotRegular:
            LOG_ERROR("{} [{}] {}: {} is not a regular file", name_, LogExcerpt(source));
            break;
        case CopyStep::kTooLong:
            LOG_ERROR("{} [{}] {}: {} is longer than {} bytes", name_, LogExcerpt(source),
                      max_bytes);
            break;
        case CopyStep::kOpenTarget:
            LOG_ERROR("{} [{}] {}: cannot open {} for writing", name_, destination);
            break;
        case CopyStep::kRead:
            LOG_ERROR("{} [{}] {}: read error on {} after {} bytes", name_, LogExcerpt(source),
                      result.copied);
            break;
        case CopyStep::kWrite:
        case CopyStep::kSourceGrew:
            LOG_ERROR("{} [{}] {}: copy of {} to {} failed after {} bytes", name_,
                      LogExcerpt(source), destination, result.copied);
            break;
        case CopyStep::kFinish:
            LOG_ERROR("{} [{}] {}: cannot write {}: {}", name_, destination,
                      std::strerror(result.error));
            break;
    }
}
