/*
 * Runs one blocking transfer through libcurl and reports how it ended. Perform prepares the
 * handle, the header list and a Context, and SetOptions wires them together; during
 * curl_easy_perform libcurl calls the trampolines on the same thread, and these call the request's
 * hooks and the Watchdog. A trampoline can only tell libcurl to stop, so it leaves the reason in
 * the Context, where Perform reads it afterwards to choose the Result.
 */
#include "transfer/curl_transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace transfer {
namespace {

// Nothing may redirect anywhere but to the web: a redirect to file:// or to
// a local service's protocol would read the board.
constexpr char kWebProtocols[] = "http,https";
// For the URL a request starts with, and only when it asks for Protocols::kWebAndFtp; redirects
// are held to kWebProtocols either way.
constexpr char kWebAndFtpProtocols[] = "http,https,ftp";

void GlobalInitOnce() {
    // libcurl's global set-up is not thread-safe, and transfers run on
    // several threads; it is never undone while the process runs.
    static std::once_flag once;
    // A second thread arriving during the set-up waits here until it is complete.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// With these deleters the early returns in Perform release the handle and the header list without
// code of their own.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the trampolines reach through libcurl's void* data pointers.
struct Context {
    // Borrowed from Perform's caller and set before the transfer starts; the trampolines use it
    // without a null check.
    const Request* request = nullptr;
    Watchdog watchdog;
    // The watchdog's latest answer. Anything but kGoOn means that the watchdog, not a hook, ended
    // the transfer.
    Watchdog::Verdict verdict = Watchdog::kGoOn;
    bool hook_stopped = false;
    explicit Context(Clock& clock) : watchdog(clock) {}
};

size_t BodyTrampoline(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<Context*>(user);
    const size_t n = size * count;
    // Without an on_body hook the data is dropped but reported as taken, so the transfer goes on.
    if (ctx->request->on_body && !ctx->request->on_body(data, n)) {
        ctx->hook_stopped = true;
        return 0;  // anything but n ends the transfer
    }
    return n;
}

size_t HeaderTrampoline(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<Context*>(user);
    const size_t n = size * count;
    // libcurl's header data is not null-terminated, so the length must be given. on_header needs
    // no test, because SetOptions installs this trampoline only when the hook is set.
    ctx->request->on_header(std::string(data, n));
    return n;
}

size_t ReadTrampoline(char* buffer, size_t size, size_t count, void* user) {
    auto* file = static_cast<std::FILE*>(user);
    const size_t got = std::fread(buffer, 1, size * count, file);
    // libcurl takes 0 as the end of the upload, so a read error has to be told apart from the end
    // of the file and abort instead.
    if (got == 0 && std::ferror(file)) {
        return CURL_READFUNC_ABORT;
    }
    return got;
}

int ProgressTrampoline(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
                       curl_off_t ulnow) {
    auto* ctx = static_cast<Context*>(user);
    // Both directions are added, so an upload counts as movement as well. libcurl also calls this
    // while no data moves, which is how a stall gets noticed. The watchdog comes first: once it
    // stops the transfer, the hook is not asked.
    ctx->verdict = ctx->watchdog.Check(dlnow + ulnow);
    if (ctx->verdict != Watchdog::kGoOn) {
        return 1;
    }
    if (ctx->request->on_progress && !ctx->request->on_progress(dltotal, dlnow)) {
        ctx->hook_stopped = true;
        return 1;
    }
    return 0;
}

// False when a header list cannot be built (out of memory).
bool HeaderList(const std::vector<std::string>& headers,
                std::unique_ptr<curl_slist, SlistDeleter>* out) {
    curl_slist* lines = nullptr;
    for (const auto& line : headers) {
        curl_slist* next = curl_slist_append(lines, line.c_str());
        if (!next) {
            // A failed append leaves the existing list untouched and still ours, so it is freed
            // here. No headers at all gives a null list and true, and SetOptions then skips the
            // option.
            curl_slist_free_all(lines);
            return false;
        }
        lines = next;
    }
    out->reset(lines);
    return true;
}

void SetOptions(CURL* h, const Request& request, Context* ctx, curl_slist* headers,
                char* error_buffer) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(
        h, CURLOPT_PROTOCOLS_STR,
        request.protocols == Protocols::kWebAndFtp ? kWebAndFtpProtocols : kWebProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // Zero or less leaves libcurl's own default in place rather than meaning no limit.
    if (request.connect_timeout_ms > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    }
    if (request.low_speed_seconds > 0) {
        // libcurl's own stall check, separate from the Watchdog: with 30 seconds it ends a
        // transfer that stays below 1 byte per second for that long. The verdict stays kGoOn then,
        // so Perform reports End::kFailed with libcurl's timeout code.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
    }
    if (headers) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    if (!request.range.empty()) {
        curl_easy_setopt(h, CURLOPT_RANGE, request.range.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodyTrampoline);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, ctx);
    if (request.on_header) {
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderTrampoline);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, ctx);
    }
    if (request.upload) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadTrampoline);
        // The file is read from its current position and is not closed here; it stays the
        // caller's.
        curl_easy_setopt(h, CURLOPT_READDATA, request.upload);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.upload_length));
        if (request.upload_buffer_bytes > 0) {
            curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, request.upload_buffer_bytes);
        }
    }
    // Progress calls are off by default in libcurl; without this line neither the Watchdog nor
    // on_progress would ever run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ProgressTrampoline);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, ctx);
}

Result Failure(std::string error) {
    Result r;
    r.code = CURLE_FAILED_INIT;
    r.error = std::move(error);
    return r;
}

}  // namespace

Watchdog::Watchdog(Clock& clock_in) : clock(clock_in) {
    // Time counts from construction, so a transfer that never moves a byte can stall too.
    last_change_second = NowSecond();
}

std::int64_t Watchdog::NowSecond() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.SteadyNow().time_since_epoch())
        .count();
}

Watchdog::Verdict Watchdog::Check(std::int64_t moved) {
    const std::int64_t now = NowSecond();
    // A server that drips bytes keeps the stall watchdog quiet; the deadline
    // bounds the whole transfer.
    if (deadline_second > 0 && now >= deadline_second) {
        return kPastDeadline;
    }
    if (moved == last_bytes) {
        // The comparison is strict: with a timeout of 30 and the last change at second 100, second
        // 130 goes on and second 131 is a stall. A timeout of 0 turns the check off.
        return timeout > 0 && static_cast<double>(now - last_change_second) > timeout ? kStalled
                                                                                      : kGoOn;
    }
    // Any difference counts as movement, a smaller total included, and restarts the stall time.
    last_bytes = moved;
    last_change_second = now;
    return kGoOn;
}

bool IsRemoteUrl(const std::string& url) {
    for (const char* prefix : {"http://", "https://", "ftp://"}) {
        // Searching backwards from position 0 can match only at the start, so a prefix further
        // inside the string does not count.
        if (url.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

Result Perform(const Request& request, Clock& clock) {
    GlobalInitOnce();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        return Failure("cannot create a transfer handle");
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (!HeaderList(request.headers, &headers)) {
        return Failure("out of memory");
    }
    Context ctx(clock);
    ctx.request = &request;
    ctx.watchdog.timeout = request.stall_seconds;
    if (request.deadline_seconds > 0) {
        // Measured from the watchdog's creation just above: started at second 100 with 60 allowed,
        // the transfer is stopped at the first check from second 160 on.
        ctx.watchdog.deadline_second = ctx.watchdog.last_change_second + request.deadline_seconds;
    }
    char error_buffer[CURL_ERROR_SIZE] = {0};
    SetOptions(curl.get(), request, &ctx, headers.get(), error_buffer);

    const CURLcode code = curl_easy_perform(curl.get());
    Result result;
    result.code = code;
    // Read before the outcome is sorted out, so failed transfers carry the status too; it is 0
    // when no response came.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.http_status);
    // This means the transfer completed, not that the server agreed: an HTTP 404 also ends as
    // kDone, and the caller has to look at http_status.
    if (code == CURLE_OK) {
        result.end = End::kDone;
        return result;
    }
    // Must precede the general case: libcurl reports a stop from the progress callback as an
    // abort, and that code is replaced below.
    if (ctx.verdict != Watchdog::kGoOn) {
        // Told as a timeout, as libcurl tells its own.
        result.end = ctx.verdict == Watchdog::kStalled ? End::kStalled : End::kPastDeadline;
        result.code = CURLE_OPERATION_TIMEDOUT;
        result.error = ctx.verdict == Watchdog::kStalled ? "no progress within the stall timeout"
                                                         : "not done within the deadline";
        return result;
    }
    result.end = ctx.hook_stopped ? End::kAborted : End::kFailed;
    // The buffer starts out zeroed, so an empty one means libcurl left no detail and the general
    // text for the code is used.
    result.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    return result;
}

}  // namespace transfer
