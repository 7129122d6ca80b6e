// Download progress for a person: on a terminal one line redrawn in place
// (bar, percent, elapsed, estimated time left), elsewhere one plain line per
// report. Not thread-safe: one caller thread.
#pragma once

#include <ostream>
#include <string>

class ProgressBar {
public:
    ProgressBar(std::ostream& out, bool terminal, std::string label);

    // percent 0..100; elapsed_s since the work started; left_s estimated,
    // negative while unknown.
    void Update(double percent, double elapsed_s, double left_s);
    // Ends a redrawn line so that what follows starts on a line of its own.
    void Finish();

    // "mm:ss", or "h:mm:ss" from one hour on; "--:--" for an unknown time.
    static std::string FormatDuration(double seconds);
    // The text of one report (without the leading carriage return).
    std::string Render(double percent, double elapsed_s, double left_s) const;

private:
    std::ostream& out_;
    bool terminal_;
    std::string label_;
    bool drawn_ = false;
    std::size_t last_width_ = 0;
};
