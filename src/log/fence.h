// The one "log and carry on" guard. Threads, C callbacks and loops that must
// outlive a failure of their work run it inside Fenced: whatever the work
// throws is caught and written as one error line, and the caller goes on.
//
// The line has one form for every caller:
//     "<tag> [<line>] <subject><what> <reason>"
// with the reason the exception's text (through LogExcerpt) or
// "unknown exception", and <line> the line the FenceSite was written on.
// Threads: any; nothing is shared.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

class FenceSite {
public:
    // `what` ends where the reason follows, e.g. "Record system date failed:".
    FenceSite(const char* tag, const char* what, int line = __builtin_LINE())
        : tag_(tag), what_(what), line_(line) {}
    // `subject` (a link or method name) goes in front of `what`; it must
    // outlive every Fenced call made with this site.
    FenceSite(const char* tag, std::string_view subject, const char* what,
              int line = __builtin_LINE())
        : tag_(tag), subject_(subject), what_(what), line_(line) {}

    // Writes the error line; `reason` null: an exception of unknown type.
    void Report(const char* reason) const noexcept;

private:
    const char* tag_;
    std::string_view subject_;
    const char* what_;
    int line_;
};

// Runs `body`; true when it returned, false when it threw (and was logged).
template <typename Body>
bool Fenced(const FenceSite& site, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        site.Report(e.what());
    } catch (...) {
        site.Report(nullptr);
    }
    return false;
}
