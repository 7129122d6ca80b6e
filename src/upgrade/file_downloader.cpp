#include "upgrade/file_downloader.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "log/log.h"
#include "log/log_excerpt.h"

namespace {
constexpr const char kLogTag[] = "[DOWN]";

constexpr long kConnectTimeoutSeconds = 60;
constexpr long kLowSpeedTimeSeconds = 30;
constexpr size_t kCopyChunk = 4096;
constexpr mode_t kOutputMode = 0600;
constexpr size_t kWriteBuffer = 512 * 1024;

constexpr char kFilePrefix[] = "file://";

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

// Progress time of a local copy: a step of the wall clock changes nothing.
std::int64_t SteadySeconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.SteadyNow().time_since_epoch())
        .count();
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
    std::string path;
    FILE* file = nullptr;
    std::int64_t written = 0;  // bytes in the file, kept ones included
    std::int64_t max_bytes = DownloadLimits::kNoLimit;
    bool too_long = false;

    // Resuming: what was asked, and what the final response said.
    std::int64_t asked_from = 0;
    std::string asked_validator;
    long status = 0;
    std::string etag, last_modified, content_range;
    bool decided = false;  // the first body byte has settled keep or start over
    std::string restart;   // why a fresh request must start over; "" when none
    std::int64_t kept = 0;

    std::string Validator() const { return etag.empty() ? last_modified : etag; }
};

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool HasNameIgnoringCase(const std::string& line, const char* name) {
    const size_t n = std::strlen(name);
    return line.size() > n && line[n] == ':' && ::strncasecmp(line.c_str(), name, n) == 0;
}

// A response starts with its status line: only the last response's headers
// count (a redirect's come first).
void OnHeader(OutputSink* sink, const std::string& line) {
    if (line.rfind("HTTP/", 0) == 0) {
        const auto space = line.find(' ');
        sink->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        sink->etag.clear();
        sink->last_modified.clear();
        sink->content_range.clear();
    } else if (HasNameIgnoringCase(line, "ETag")) {
        sink->etag = Trimmed(line.substr(5));
    } else if (HasNameIgnoringCase(line, "Last-Modified")) {
        sink->last_modified = Trimmed(line.substr(14));
    } else if (HasNameIgnoringCase(line, "Content-Range")) {
        sink->content_range = Trimmed(line.substr(14));
    }
}

// True when a 206 carries exactly the bytes after `from` to the end:
// "bytes <from>-<last>/<length>" with last = length - 1.
bool RangeContinues(const std::string& content_range, std::int64_t from) {
    long long first = -1, last = -1, length = -1;
    char tail = 0;
    if (std::sscanf(content_range.c_str(), "bytes %lld-%lld/%lld%c", &first, &last, &length,
                    &tail) != 3) {
        return false;
    }
    return first == from && last + 1 == length && first <= last;
}

// At the first body byte: keep the partial file, start over in this response
// (a 200), or end it for a fresh request (anything doubtful).
bool Decide(OutputSink* sink) {
    sink->decided = true;
    if (sink->asked_from == 0) {
        return true;
    }
    if (sink->status == 206) {
        const std::string validator = sink->Validator();
        if (!RangeContinues(sink->content_range, sink->asked_from)) {
            sink->restart = "the server sent other bytes (" + sink->content_range + ")";
        } else if (validator != sink->asked_validator) {
            sink->restart = "the server's validator changed";
        } else {
            sink->kept = sink->asked_from;
            return true;
        }
        return false;
    }
    if (sink->status != 200) {
        sink->restart = "the server answered " + std::to_string(sink->status);
        return false;
    }
    // The whole body follows: the server ignores ranges or the image changed.
    std::fflush(sink->file);
    if (::ftruncate(::fileno(sink->file), 0) != 0) {
        return false;
    }
    sink->written = 0;
    LOG_INFO("{} [{}] {}: restart from byte 0, the server sent the whole file (status 200)",
             sink->path);
    return true;
}

bool Write(OutputSink* sink, const char* data, size_t n) {
    if (!sink->decided && !Decide(sink)) {
        return false;
    }
    if (sink->max_bytes >= 0 && sink->written + static_cast<std::int64_t>(n) > sink->max_bytes) {
        sink->too_long = true;
        return false;
    }
    const size_t w = std::fwrite(data, 1, n, sink->file);
    sink->written += static_cast<std::int64_t>(w);
    return w == n;
}

}  // namespace

// One remote transfer's state, on the stack of FetchRemote; the request's
// hooks point into it.
struct FileDownloader::Fetch {
    explicit Fetch(Clock& clock) : record(clock) {}
    TransferProgress record;
    FilePtr out;
    OutputSink sink;
};

FileDownloader::FileDownloader(const std::string& name, Clock& clock) : name_(name), clock_(clock) {
    LOG_INFO("{} [{}] FileDownloader module '{}' initialization.", name_);
}

FileDownloader::~FileDownloader() = default;

int FileDownloader::Download(const std::string& url, const std::string& path,
                             ProgressFunction progress, double timeout, DownloadLimits limits,
                             DownloadResume* resume) {
    if (!transfer::IsRemoteUrl(url)) {
        return CopyLocal(LocalSource(url), path, progress, limits.max_bytes);
    }
    std::int64_t from = 0;
    std::string validator;
    // FTP servers give no validator to tell the same file from a new one.
    const bool web = url.rfind("ftp://", 0) != 0;
    if (resume && web && resume->offset > 0 && !resume->validator.empty()) {
        from = resume->offset;
        validator = resume->validator;
    }
    return FetchRemote(url, path, progress, timeout, limits, from, validator, resume);
}

int FileDownloader::FetchRemote(const std::string& url, const std::string& path,
                                const ProgressFunction& progress, double timeout,
                                const DownloadLimits& limits, std::int64_t from,
                                const std::string& validator, DownloadResume* resume) {
    Fetch fetch(clock_);
    if (!OpenTarget(path, from, &fetch)) {
        return kDownloadFailed;
    }
    from = fetch.sink.written;
    if (from > 0) {
        LOG_INFO("{} [{}] {}: resume {} from byte {}", name_, path, from);
    }
    fetch.record.progress = progress;
    fetch.record.timeout = timeout;
    if (limits.deadline_seconds > 0) {
        fetch.record.deadline_second = fetch.record.last_change_second + limits.deadline_seconds;
    }
    fetch.sink.max_bytes = limits.max_bytes;
    fetch.sink.asked_from = from;
    fetch.sink.asked_validator = validator;

    transfer::Request request = BuildRequest(url, &fetch);
    if (from > 0) {
        request.range = std::to_string(from) + "-";
        request.headers.push_back("If-Range: " + validator);
    }
    const transfer::Result result = transfer::Perform(request, clock_);
    const bool closed = CloseWritten(fetch.out);
    if (from > 0 && !fetch.sink.decided && result.done()) {
        fetch.sink.restart =
            "the server answered " + std::to_string(result.http_status) + " without a body";
    }
    if (!fetch.sink.restart.empty()) {
        LOG_INFO("{} [{}] {}: restart {} from byte 0: {}", name_, path, fetch.sink.restart);
        return FetchRemote(url, path, progress, timeout, limits, 0, "", resume);
    }
    if (resume) {
        resume->kept = fetch.sink.kept;
        resume->server_validator = fetch.sink.Validator();
    }
    return Classify(url, fetch, result, closed, limits);
}

bool FileDownloader::OpenTarget(const std::string& path, std::int64_t from, Fetch* fetch) const {
    std::int64_t kept = 0;
    if (from > 0) {
        const int fd = OpenForAppend(path, kOutputMode);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size == from) {
            fetch->out = FilePtr(::fdopen(fd, "ab"));
            kept = fetch->out ? from : 0;
        }
        if (!fetch->out) {
            if (fd >= 0) {
                ::close(fd);
            }
            LOG_INFO("{} [{}] {}: restart {} from byte 0: not the {} bytes recorded", name_, path,
                     from);
        }
    }
    if (!fetch->out) {
        fetch->out = OpenOutput(path);
    }
    if (!fetch->out) {
        LOG_ERROR("{} [{}] {}: cannot open {} for writing", name_, path);
        return false;
    }
    // A transfer hands over at most 16 KiB per write; a larger stdio buffer
    // turns those into far fewer write() calls on the image file.
    std::setvbuf(fetch->out.get(), nullptr, _IOFBF, kWriteBuffer);
    fetch->sink.path = path;
    fetch->sink.file = fetch->out.get();
    fetch->sink.written = kept;
    return true;
}

transfer::Request FileDownloader::BuildRequest(const std::string& url, Fetch* fetch) const {
    transfer::Request request;
    request.url = url;
    // The firmware may sit on an FTP server; redirects go to the web only.
    request.protocols = transfer::Protocols::kWebAndFtp;
    request.follow_redirects = true;
    request.connect_timeout_ms = kConnectTimeoutSeconds * 1000;
    request.low_speed_seconds = kLowSpeedTimeSeconds;
    // The watchdog and deadline are the record's, checked by OnTransferProgress.
    request.on_body = [fetch](const char* data, size_t size) {
        return Write(&fetch->sink, data, size);
    };
    request.on_header = [fetch](const std::string& line) { OnHeader(&fetch->sink, line); };
    request.on_progress = [fetch](std::int64_t total, std::int64_t now) {
        fetch->record.base = fetch->sink.kept;
        return OnTransferProgress(&fetch->record, total, now, 0, 0) == 0;
    };
    return request;
}

int FileDownloader::Classify(const std::string& url, const Fetch& fetch,
                             const transfer::Result& result, bool closed,
                             const DownloadLimits& limits) const {
    if (fetch.sink.too_long) {
        LOG_ERROR("{} [{}] {}: transfer of {} stopped, longer than {} bytes", name_,
                  LogExcerpt(url), limits.max_bytes);
        return kDownloadTooLong;
    }
    if (result.end == transfer::End::kAborted) {
        const TransferProgress& record = fetch.record;
        if (record.deadline_second > 0 && record.NowSecond() >= record.deadline_second) {
            LOG_ERROR("{} [{}] {}: transfer of {} aborted, not done within {} seconds", name_,
                      LogExcerpt(url), limits.deadline_seconds);
        } else {
            LOG_ERROR("{} [{}] {}: transfer of {} aborted, no data for {} seconds", name_,
                      LogExcerpt(url), record.timeout);
        }
        return kDownloadAborted;
    }
    if (!result.done()) {
        LOG_ERROR("{} [{}] {}: transfer of {} failed: {}", name_, LogExcerpt(url), result.error);
        return kDownloadFailed;
    }
    if (!closed) {
        LOG_ERROR("{} [{}] {}: cannot write {}: {}", name_, fetch.sink.path, std::strerror(errno));
        return kDownloadFailed;
    }
    return kDownloadOk;
}

int FileDownloader::OnTransferProgress(TransferProgress* record, std::int64_t total,
                                       std::int64_t now_bytes, std::int64_t /*upload_total*/,
                                       std::int64_t /*upload_now*/) {
    const bool fresh = now_bytes != record->last_bytes;
    if (record->Check(now_bytes) != transfer::Watchdog::kGoOn) {
        return 1;
    }
    const std::int64_t now = record->NowSecond();
    if (!fresh || !record->progress || total <= 0 || now == record->last_report_second) {
        return 0;
    }
    record->last_report_second = now;
    // A resumed transfer counts the bytes it kept: its reports go on from there.
    const double done = static_cast<double>(record->base + now_bytes);
    const double whole = static_cast<double>(record->base + total);
    record->progress(done / whole * 100.0, done, whole);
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
