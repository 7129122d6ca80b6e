// Fetches one URL into one file with libcurl, or copies a local file, while
// reporting progress and aborting a transfer that stops receiving bytes.
//
// Owns: its name only; each Download has its own transfer, output file and
// TransferProgress record, all on the calling thread's stack.
// Threads: Download runs entirely on the calling thread, and the transfer
// calls OnTransferProgress (and so the progress function) on that same
// thread. Several downloaders may run at once on different threads.
// The transfer itself goes through transfer/curl_transfer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "transfer/curl_transfer.h"

// (percent, bytes so far, total bytes)
using ProgressFunction = std::function<void(double, double, double)>;

// Download results.
inline constexpr int kDownloadOk = 0;
inline constexpr int kDownloadFailed = 1;
inline constexpr int kDownloadAborted = 2;  // stall watchdog
// More bytes than DownloadLimits::max_bytes: a wrong size, stopped at the
// first extra byte (a local source longer than that is refused whole).
inline constexpr int kDownloadTooLong = 3;

// Bounds of one transfer beyond the stall watchdog.
struct DownloadLimits {
    static constexpr std::int64_t kNoLimit = -1;
    // Fails as soon as more bytes arrive (or a local source is longer).
    std::int64_t max_bytes = kNoLimit;
    // Whole transfer, connecting included; 0 = none. Local copies have none.
    std::int64_t deadline_seconds = 0;
};

// A partial file to continue over http(s), and what the server said. Any
// doubt about the server's answer (a 206 for other bytes or another
// validator, an error status) starts over from byte 0 in a fresh request; a
// 200 starts over within the same one.
struct DownloadResume {
    // In: bytes already at the output path to keep (0: none) and the ETag or
    // Last-Modified they came with, sent as If-Range (without one, no resume).
    std::int64_t offset = 0;
    std::string validator;
    // Out: bytes of the earlier attempt kept (0: the file was written from
    // byte 0), and the final response's ETag, else its Last-Modified.
    std::int64_t kept = 0;
    std::string server_validator;
};

// The bookkeeping of one transfer, handed to the progress hook: the stall
// watchdog and deadline (whole seconds of `clock`'s steady time, so a test
// drives them without waiting) and the once-a-second progress report.
struct TransferProgress : transfer::Watchdog {
    explicit TransferProgress(Clock& clock_in = SystemClock()) : transfer::Watchdog(clock_in) {}

    ProgressFunction progress;
    std::int64_t last_report_second = -1;  // none yet (steady time may start at 0)
    std::int64_t base = 0;  // bytes kept from an earlier attempt, counted in the reports
};

class FileDownloader {
public:
    explicit FileDownloader(const std::string& name, Clock& clock = SystemClock());
    ~FileDownloader();
    FileDownloader(const FileDownloader&) = delete;
    FileDownloader& operator=(const FileDownloader&) = delete;

    // http://, https:// and ftp:// URLs go through libcurl (redirects only to
    // http and https); file:// URLs and anything else name a local regular
    // file, which is copied. Returns kDownloadOk, kDownloadFailed,
    // kDownloadAborted (stall or deadline) or kDownloadTooLong. The output file, once opened,
    // stays whatever the result; a write, flush or close error is a failure.
    // `resume` (http and https only) continues a partial file; max_bytes
    // counts the whole file.
    int Download(const std::string& url, const std::string& path, ProgressFunction progress,
                 double timeout, DownloadLimits limits = DownloadLimits{},
                 DownloadResume* resume = nullptr);
    // The source must be a regular file (a FIFO or a device would block or
    // never end) no longer than `max_bytes` unless that is kNoLimit.
    bool CopyLocalFile(const std::string& source, const std::string& destination,
                       const ProgressFunction& progress,
                       std::int64_t max_bytes = DownloadLimits::kNoLimit);

    // The transfer's progress hook; non-zero aborts the transfer.
    static int OnTransferProgress(TransferProgress* record, std::int64_t total,
                                  std::int64_t now_bytes, std::int64_t upload_total,
                                  std::int64_t upload_now);

private:
    struct Fetch;
    // One request; `from` > 0 asks for the bytes after a partial file.
    int FetchRemote(const std::string& url, const std::string& path,
                    const ProgressFunction& progress, double timeout, const DownloadLimits& limits,
                    std::int64_t from, const std::string& validator, DownloadResume* resume);
    bool OpenTarget(const std::string& path, std::int64_t from, Fetch* fetch) const;
    transfer::Request BuildRequest(const std::string& url, Fetch* fetch) const;
    int Classify(const std::string& url, const Fetch& fetch, const transfer::Result& result,
                 bool closed, const DownloadLimits& limits) const;
    // CopyLocalFile with a Download result.
    int CopyLocal(const std::string& source, const std::string& destination,
                  const ProgressFunction& progress, std::int64_t max_bytes);
    void LogCopyFailure(const std::string& source, const std::string& destination,
                        std::int64_t max_bytes, const CopyResult& result) const;

    std::string name_;
    Clock& clock_;
};
