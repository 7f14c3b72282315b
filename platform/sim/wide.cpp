/*
 * Converts between UTF-8 and UTF-16 by decoding one code point at a time and encoding it in the
 * other form. Malformed input does not stop either direction: the bad part becomes U+FFFD and the
 * walk goes on. The two functions share no state.
 */
#include "platform/sim/wide.h"

namespace qvplat::sim {

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    // The output never has more units than the input has bytes: only a four-byte sequence gives
    // two units, and a bad byte gives one.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        std::size_t need = 0;
        // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        char32_t min = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            need = 1; cp = b & 0x1F; min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2; cp = b & 0x0F; min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3; cp = b & 0x07; min = 0x10000;
        } else {
            need = 0; cp = 0xFFFD;
        }
        if (need > 0) {
            bool ok = true;
            for (std::size_t k = 1; ok && k <= need; ++k) {
                if (i + k >= s.size()) { ok = false; break; }
                auto c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80) { ok = false; break; }
                // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
                cp = (cp << 6) | (c & 0x3F);
            }
            if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                len = need + 1;
            } else {
                cp = 0xFFFD;
                // Only the lead byte is given up, so a good character behind it survives: E2 41
                // gives U+FFFD and then "A".
                len = 1;
            }
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper part 0x3D and lower ten bits 0x200 give D83D
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // The bound on i + 1 makes a high surrogate at the end count as unpaired. If the next unit
        // is no low surrogate, only this one is replaced and the next is read on its own.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace qvplat::sim
