// Outside text in log lines: bounded, and unable to break or forge a line.
#include <gtest/gtest.h>

#include <string>

#include "log/log_excerpt.h"

namespace {

TEST(LogExcerpt, EscapesWhatCouldBreakALine) {
    struct Case {
        const char* what;
        // A std::string, not a C string, because one case starts with a NUL byte; its explicit
        // length of 7 keeps the bytes after it.
        std::string in;
        std::string out;
    };
    // Escaping goes byte by byte: U+0085 is well-formed UTF-8 but still comes out as \xc2\x85, and
    // malformed sequences show each of their bytes.
    const Case cases[] = {
        {"plain text unchanged", "system.upgrade {\"a\":1}", "system.upgrade {\"a\":1}"},
        {"line ends and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
        {"forged line", "x\n[2026-01-01] [error] y", "x\\n[2026-01-01] [error] y"},
        {"other C0 and DEL", std::string("\0\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
        {"C1 control", "a\xc2\x85z", "a\\xc2\\x85z"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x96\xa8",
         "caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x96\xa8"},
        {"stray continuation", "a\x80z", "a\\x80z"},
        {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"truncated sequence at the end", "ab\xe6\x96", "ab\\xe6\\x96"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LogExcerpt(c.in), c.out);
    }
}

TEST(LogExcerpt, CutsToTheBoundWithoutSplittingACharacterOrAnEscape) {
    EXPECT_EQ(LogExcerpt(std::string(10, 'a'), 10), std::string(10, 'a'));
    // The bound excludes the marker: 11 bytes cut at 10 give 13 with the dots, while exactly 10
    // stay unmarked.
    EXPECT_EQ(LogExcerpt(std::string(11, 'a'), 10), std::string(10, 'a') + "...");
    // A three-byte character or a four-byte escape that would cross the
    // bound is left out whole.
    EXPECT_EQ(LogExcerpt("abcdefgh\xe6\x96\x87", 10), "abcdefgh...");
    // The bound counts escaped output: the input is 8 bytes, but 7 letters plus a two-byte \n make
    // 9.
    EXPECT_EQ(LogExcerpt("abcdefg\n", 8), "abcdefg...");
    EXPECT_EQ(LogExcerpt("abcdef\x01", 8), "abcdef...");

    const std::string huge(8 * 1024 * 1024, '\n');
    const std::string cut = LogExcerpt(huge);
    // The 3 is the "..." marker.
    EXPECT_LE(cut.size(), kLogExcerptBytes + 3);
    EXPECT_EQ(cut.substr(0, 4), "\\n\\n");
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
}

}  // namespace
