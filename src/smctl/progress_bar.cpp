/*
 * Formats progress reports and writes them to a stream, as appended lines or as one line redrawn
 * after a carriage return. Update takes its text from Render and pads it by the previous width;
 * Finish ends the redrawn line and clears that state, so a second Finish prints nothing.
 */
#include "smctl/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {
constexpr int kBarWidth = 30;
}

ProgressBar::ProgressBar(std::ostream& out, bool terminal, std::string label)
    : out_(out), terminal_(terminal), label_(std::move(label)) {}

std::string ProgressBar::FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        return "--:--";
    }
    // Rounded before the split into fields, so 59.6 gives 01:00 and not 00:60; 3725 gives 1:02:05.
    const long total = std::lround(seconds);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
    }
    return text;
}

std::string ProgressBar::Render(double percent, double elapsed_s, double left_s) const {
    // NaN is replaced first because std::clamp would pass it through.
    percent = std::clamp(std::isfinite(percent) ? percent : 0.0, 0.0, 100.0);
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%5.1f%%  elapsed %s  left %s", percent,
                  FormatDuration(elapsed_s).c_str(), FormatDuration(left_s).c_str());
    if (!terminal_) {
        return label_ + " " + numbers;
    }
    // Truncated, so the bar is full only at 100: 99.9 fills 29 of 30.
    const int filled = static_cast<int>(percent / 100.0 * kBarWidth);
    return label_ + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
           numbers;
}

void ProgressBar::Update(double percent, double elapsed_s, double left_s) {
    const std::string line = Render(percent, elapsed_s, left_s);
    if (!terminal_) {
        out_ << line << '\n' << std::flush;
        return;
    }
    // Pad over the rest of a longer previous line.
    const std::size_t pad = last_width_ > line.size() ? last_width_ - line.size() : 0;
    out_ << '\r' << line << std::string(pad, ' ') << std::flush;
    // The width without the padding is enough: those spaces have already blanked the older text.
    last_width_ = line.size();
    drawn_ = true;
}

void ProgressBar::Finish() {
    if (terminal_ && drawn_) {
        out_ << '\n' << std::flush;
    }
    drawn_ = false;
    last_width_ = 0;
}
