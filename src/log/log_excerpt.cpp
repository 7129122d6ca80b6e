/*
 * Turns outside text into a bounded, one-line form for the log. LogExcerpt walks the input
 * character by character; Utf8Length decides whether a byte above 0x7F starts a sequence worth
 * keeping, and AppendHex writes control bytes and stray bytes as escapes. Nothing is kept between
 * calls.
 */
#include "log/log_excerpt.h"

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they are left out here and end in
    // the last branch, as a stray continuation byte does.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        lo = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length test must come first: it keeps byte(i + 1) and the loop below inside the text
    // when a sequence is cut off at its end.
    if (i + n > text.size() || byte(i + 1) < lo || byte(i + 1) > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return n;
}

void AppendHex(std::string* out, unsigned char c) {
    static const char kDigits[] = "0123456789abcdef";
    out->append("\\x");
    out->push_back(kDigits[c >> 4]);
    out->push_back(kDigits[c & 0xF]);
}

}  // namespace

std::string LogExcerpt(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(max_bytes < text.size() ? max_bytes + 3 : text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string piece;
        std::size_t used = 1;
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            AppendHex(&piece, c);
        } else if (c < 0x80) {
            piece.assign(1, static_cast<char>(c));
        } else if (const std::size_t n = Utf8Length(text, i)) {
            used = n;
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if (c == 0xC2 && second < 0xA0) {  // C1 control, U+0080..U+009F
                AppendHex(&piece, c);
                AppendHex(&piece, second);
            } else {
                piece.assign(text.substr(i, n));
            }
        } else {
            AppendHex(&piece, c);
        }
        // A piece goes in whole or not at all, so no escape or character is split. With max_bytes
        // 5, "abcd" and a newline stop at 4 + 2 > 5 and give "abcd...", the dots coming on top of
        // the limit.
        if (out.size() + piece.size() > max_bytes) {
            break;
        }
        out += piece;
        i += used;
    }
    if (i < text.size()) {
        out += "...";
    }
    return out;
}
