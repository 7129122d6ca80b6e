// One transfer over libcurl, the same rules for every caller: libcurl's
// global state set up once per process, protocols limited to http and https
// (ftp only where a caller allows it, and never for a redirect), and the stall
// watchdog and the whole-transfer deadline on a Clock's steady time, so a
// test drives them with a FakeClock and a step of the wall clock changes
// nothing. The only file pair of the service that includes curl.h.
//
// Threads: Perform runs entirely on the calling thread and calls every hook
// of the request there; several transfers may run at once on different
// threads. Nothing is shared between them but libcurl's global state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace transfer {

// The stall watchdog and deadline of one transfer, in whole steady seconds.
// Plain fields so that callers that keep their own bookkeeping around it
// (and their tests) can set up any moment of a transfer.
struct Watchdog {
    enum Verdict { kGoOn, kStalled, kPastDeadline };

    explicit Watchdog(Clock& clock_in = SystemClock());

    // `moved`: bytes moved so far in either direction.
    Verdict Check(std::int64_t moved);
    // The watchdog's view of the clock: whole steady seconds.
    std::int64_t NowSecond() const;

    double timeout = 0;  // longest allowed time without a new byte, seconds; 0 = none
    std::int64_t last_bytes = 0;
    std::int64_t last_change_second = 0;  // the start until the first byte
    std::int64_t deadline_second = 0;     // steady second at which it ends; 0 = none
    Clock& clock;
};

enum class Protocols {
    kWeb,        // http and https
    kWebAndFtp,  // ftp too for the first request (a firmware may sit on an FTP server)
};

enum class End {
    kDone,          // libcurl finished the transfer (whatever the HTTP status)
    kStalled,       // no new byte for longer than the stall timeout
    kPastDeadline,  // the whole-transfer deadline passed
    kAborted,       // a hook asked to stop (on_body or on_progress returned false)
    kFailed,        // anything else libcurl reports: connect, resolve, protocol, ...
};

struct Request {
    std::string url;
    Protocols protocols = Protocols::kWeb;
    bool follow_redirects = false;      // to http and https only, whatever `protocols` says
    long connect_timeout_ms = 0;        // 0: libcurl's default
    long low_speed_seconds = 0;         // libcurl's own guard, below 1 byte/s this long; 0: none
    double stall_seconds = 0;           // the watchdog; 0: none (on_progress may keep its own)
    std::int64_t deadline_seconds = 0;  // 0: none
    std::vector<std::string> headers;   // extra request headers, "Name: value"
    std::string range;                  // "N-" asks for the body from byte N; "" the whole

    // Download: the response body, chunk by chunk; false ends the transfer.
    std::function<bool(const char* data, std::size_t size)> on_body;
    // Every response header line as received, status lines included (one per
    // response: a redirect's come first).
    std::function<void(const std::string& line)> on_header;
    // Called about once a second and on every new chunk with the download's
    // announced total (0 unknown) and bytes so far; false ends the transfer.
    std::function<bool(std::int64_t total, std::int64_t now)> on_progress;

    // Upload (PUT): `upload_length` bytes read from `upload`.
    std::FILE* upload = nullptr;
    std::uint64_t upload_length = 0;
    long upload_buffer_bytes = 0;  // 0: libcurl's default
};

struct Result {
    End end = End::kFailed;
    int code = 0;       // libcurl's result code
    std::string error;  // libcurl's text for it ("" when done)
    long http_status = 0;
    bool done() const { return end == End::kDone; }
};

Result Perform(const Request& request, Clock& clock = SystemClock());

// Whether `url` is one Perform fetches (http, https, ftp); anything else is a
// local path for the callers that copy files.
bool IsRemoteUrl(const std::string& url);

}  // namespace transfer
