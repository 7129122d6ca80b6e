#include "upgrade/file_downloader.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "log/log.h"
#include "log/log_excerpt.h"

namespace {
constexpr const char kLogTag[] = "[DOWN]";

constexpr long kConnectTimeoutSeconds = 60;
constexpr long kLowSpeedLimitBytes = 1;
constexpr long kLowSpeedTimeSeconds = 30;
constexpr size_t kCopyChunk = 4096;
constexpr size_t kWriteBuffer = 512 * 1024;

bool HasTransferPrefix(const std::string& url) {
    for (const char* prefix : {"http://", "https://", "ftp://", "file://"}) {
        if (url.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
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

}  // namespace

FileDownloader::FileDownloader(const std::string& name, const Clock& clock)
    : name_(name), clock_(clock) {
    LOG_INFO("{} [{}] FileDownloader module '{}' initialization.", name_);
    curl_global_init(CURL_GLOBAL_ALL);
}

FileDownloader::~FileDownloader() {
    curl_global_cleanup();
}

int FileDownloader::Download(const std::string& url, const std::string& path,
                             ProgressFunction progress, double timeout) {
    if (!HasTransferPrefix(url)) {
        return CopyLocalFile(url, path, progress) ? kDownloadOk : kDownloadFailed;
    }

    CURL* curl = curl_easy_init();
    if (!curl) {
        LOG_ERROR("{} [{}] {}: curl_easy_init failed", name_);
        return kDownloadFailed;
    }
    FilePtr out(std::fopen(path.c_str(), "wb"));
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
    record.last_change_second = clock_.WallSeconds();

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &XferInfoTrampoline);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &record);

    CURLcode res = curl_easy_perform(curl);
    out.reset();
    curl_easy_cleanup(curl);

    if (res == CURLE_ABORTED_BY_CALLBACK) {
        LOG_ERROR("{} [{}] {}: transfer of {} aborted, no data for {} seconds", name_,
                  LogExcerpt(url), timeout);
        return kDownloadAborted;
    }
    if (res != CURLE_OK) {
        LOG_ERROR("{} [{}] {}: transfer of {} failed: {}", name_, LogExcerpt(url),
                  curl_easy_strerror(res));
        return kDownloadFailed;
    }
    return kDownloadOk;
}

int FileDownloader::OnTransferProgress(TransferProgress* record, std::int64_t total,
                                       std::int64_t now_bytes, std::int64_t /*upload_total*/,
                                       std::int64_t /*upload_now*/) {
    const std::int64_t now = record->clock->WallSeconds();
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
                                   const ProgressFunction& progress) {
    FilePtr in(std::fopen(source.c_str(), "rb"));
    if (!in) {
        LOG_ERROR("{} [{}] {}: cannot open {} for reading", name_, LogExcerpt(source));
        return false;
    }
    FilePtr out(std::fopen(destination.c_str(), "wb"));
    if (!out) {
        LOG_ERROR("{} [{}] {}: cannot open {} for writing", name_, destination);
        return false;
    }
    if (fseeko(in.get(), 0, SEEK_END) != 0) {
        LOG_ERROR("{} [{}] {}: cannot seek {}", name_, LogExcerpt(source));
        return false;
    }
    const off_t length = ftello(in.get());
    if (length <= 0) {
        return true;
    }
    std::rewind(in.get());

    char buf[kCopyChunk];
    std::int64_t copied = 0;
    std::int64_t last_second = -1;
    while (true) {
        const size_t n = std::fread(buf, 1, sizeof(buf), in.get());
        if (n == 0) {
            break;
        }
        std::fwrite(buf, 1, n, out.get());
        copied += static_cast<std::int64_t>(n);
        if (progress) {
            const std::int64_t now = clock_.WallSeconds();
            if (now != last_second) {
                last_second = now;
                progress(static_cast<double>(copied) / static_cast<double>(length) * 100.0,
                         static_cast<double>(copied), static_cast<double>(length));
            }
        }
    }
    // A read error (a directory, an I/O fault) ends the loop early: report it
    // instead of passing a short copy off as complete.
    if (std::ferror(in.get())) {
        LOG_ERROR("{} [{}] {}: read error on {} after {} bytes", name_, LogExcerpt(source), copied);
        return false;
    }
    out.reset();
    if (progress) {
        progress(100.0, static_cast<double>(length), static_cast<double>(length));
    }
    return true;
}
