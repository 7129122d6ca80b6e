/*
 * Checks the progress line by comparing the exact text written to a string stream. On a terminal
 * each update starts with a carriage return and overwrites the line before, and Finish ends it
 * with a newline. Without a terminal each update is a line of its own and no bar is drawn.
 */
#include "smctl/progress_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

TEST(ProgressBarTest, FormatsDurations) {
    // Seconds are rounded to the nearest whole before they are split, so 59.6 carries into the
    // minute. Hours appear from 3600 on: 36062 is 10 h, 1 min and 2 s. Negative or non-finite
    // values mean unknown.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "00:00"},    {59.4, "00:59"},   {59.6, "01:00"},
                 {3599, "59:59"}, {3600, "1:00:00"}, {36000 + 62, "10:01:02"},
                 {-1, "--:--"},   {NAN, "--:--"},    {INFINITY, "--:--"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ProgressBar::FormatDuration(c.seconds), c.text) << c.seconds;
    }
}

TEST(ProgressBarTest, TerminalRedrawsOneLineAndPadsOverALongerOne) {
    std::ostringstream out;
    ProgressBar bar(out, true, "downloading");
    // The bar has 30 cells, so 50 percent fills 15; the 5 percent below would be 1.5 cells and
    // fills 1.
    bar.Update(50, 10, 10);
    const std::string first = out.str();
    EXPECT_EQ(first,
              "\rdownloading [###############...............]  50.0%  elapsed 00:10  left 00:10");
    bar.Update(100, 20, 0);
    bar.Update(5, 3600, -1);  // shorter: "left --:--" is as long, the hour adds more
    const std::string all = out.str();
    EXPECT_EQ(all.find('\n'), std::string::npos) << all;
    const std::string last = all.substr(all.rfind('\r'));
    EXPECT_EQ(last,
              "\rdownloading [#.............................]   5.0%  elapsed 1:00:00  left --:--");
    bar.Update(7, 3, 40);  // shorter than the line before: padded with blanks
    const std::string padded = out.str().substr(out.str().rfind('\r'));
    // "00:03" is two characters shorter than "1:00:00", so two blanks must cover the old line's
    // tail.
    EXPECT_EQ(padded.size(), last.size());
    EXPECT_EQ(padded.back(), ' ');
    bar.Finish();
    EXPECT_EQ(out.str().back(), '\n');
}

TEST(ProgressBarTest, PlainLinesWithoutATerminal) {
    std::ostringstream out;
    ProgressBar bar(out, false, "downloading");
    // The percentage is clamped to 0..100: -3 prints as 0.0 and 250 as 100.0.
    bar.Update(-3, 1, -1);  // out-of-range and unknown values stay readable
    bar.Update(250, 2, 0);
    bar.Finish();  // nothing to end
    EXPECT_EQ(out.str(),
              "downloading   0.0%  elapsed 00:01  left --:--\n"
              "downloading 100.0%  elapsed 00:02  left 00:00\n");
}
