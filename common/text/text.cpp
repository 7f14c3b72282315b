/*
 * Converts by decoding one code point at a time and appending it in the other encoding. The public
 * functions are thin wrappers over one encoder and one decoder, whose strict flag chooses between
 * stopping with no value and writing U+FFFD. A strict caller gets an empty string both for empty
 * input and for invalid input, so it must tell these apart itself if that matters.
 */
#include "common/text/text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Does not check c: the encoder passes no surrogates and nothing above U+10FFFF. For example,
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // The 20 bits left after the subtraction are split into two halves of 10. U+1F600 leaves
        // 0xF600, which gives D83D and DE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// UTF-16 -> UTF-8. With strict set, nothing is returned for a lone surrogate.
std::optional<std::string> encode_utf8(const char16_t* p, std::size_t n, bool strict) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = p[i];
        // The i + 1 < n test comes before the read of p[i + 1], so a high surrogate in last place
        // is treated as lone. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, and the extra
        // ++i consumes the second unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict) return std::nullopt;
            c = kReplacement;
        }
        append_utf8(out, c);
    }
    return out;
}

// UTF-8 -> UTF-16. Each maximal invalid subpart (the longest prefix of a
// well-formed sequence, or a single bad byte) becomes one U+FFFD.
std::optional<std::u16string> decode_utf8(std::string_view s, bool strict) {
    std::u16string out;
    // Enough for any input, because no byte yields more than one UTF-16 unit.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned b0 = p[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<char16_t>(b0));
            ++i;
            continue;
        }
        std::size_t more = 0;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        char32_t c = 0;
        // C0 and C1 could only start overlong forms and F5 to FF only values above U+10FFFF, so
        // they fall to the last branch together with stray continuation bytes.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            more = 1; c = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            more = 2; c = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
            if (b0 == 0xED) hi = 0x9F;        // no encoded surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            more = 3; c = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
        } else {
            if (strict) return std::nullopt;
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        // On failure k is the number of bytes accepted so far, lead included, and the offending
        // byte is not counted. It is therefore read again as a possible lead: E2 82 41 fails at k
        // = 2 and gives one U+FFFD followed by "A". Text that ends inside a sequence fails the
        // same way.
        std::size_t k = 1;
        bool ok = true;
        for (; k <= more; ++k) {
            if (i + k >= n) { ok = false; break; }
            const unsigned b = p[i + k];
            const unsigned l = (k == 1) ? lo : 0x80u;
            const unsigned h = (k == 1) ? hi : 0xBFu;
            if (b < l || b > h) { ok = false; break; }
            c = (c << 6) | (b & 0x3F);
        }
        if (!ok) {
            if (strict) return std::nullopt;
            out.push_back(static_cast<char16_t>(kReplacement));
            i += k;
            continue;
        }
        append_utf16(out, c);
        i += more + 1;
    }
    return out;
}

std::size_t wide_length(const char16_t* p) {
    std::size_t n = 0;
    while (p[n] != 0) ++n;
    return n;
}

}  // namespace

std::string to_utf8(const std::u16string& wide) {
    // Going through c_str() selects the pointer overload, which is what makes this form stop at
    // the first zero unit.
    return to_utf8(wide.c_str());
}

std::string to_utf8(std::u16string_view wide) {
    // The dereference is valid because the encoder returns no value only when strict is true.
    return *encode_utf8(wide.data(), wide.size(), false);
}

std::string to_utf8(const char16_t* wide) {
    if (wide == nullptr) return {};
    return *encode_utf8(wide, wide_length(wide), false);
}

std::string to_utf8(const char16_t* wide, std::size_t length) {
    if (wide == nullptr) return {};
    return *encode_utf8(wide, length, false);
}

std::string wide_view_to_utf8(const char16_t* wide, std::size_t length) {
    return to_utf8(wide, length);
}

std::string to_utf8_strict(std::u16string_view wide) {
    auto r = encode_utf8(wide.data(), wide.size(), true);
    return r ? std::move(*r) : std::string();
}

std::u16string to_utf16(std::string_view text) {
    return *decode_utf8(text, false);
}

std::u16string utf8_to_wide_n(std::string_view text) {
    return to_utf16(text);
}

std::u16string utf8_to_wide(const char* text) {
    if (text == nullptr) return {};
    return to_utf16(std::string_view(text));
}

std::u16string utf8_to_wide_strict(std::string_view text) {
    auto r = decode_utf8(text, true);
    return r ? std::move(*r) : std::u16string();
}

std::string utf8_prefix(std::string_view text, std::size_t max) {
    std::size_t n = std::min(text.size(), max);
    // Find the lead byte of the last character (at most 3 continuation bytes back).
    std::size_t lead = n;
    while (lead > 0 && n - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    // lead - 1 is now the index of the last byte that is not a continuation byte, within the steps
    // allowed. For 61 E2 82 AC cut to 3 bytes, n is 3 and lead is 2; E2 needs 3 bytes but only 2
    // are there, so n becomes 1 and "a" is left. If lead reached 0 there is no lead byte and the
    // text is kept as cut.
    if (lead > 0) {
        const auto b = static_cast<unsigned char>(text[lead - 1]);
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (need > 1 && n - (lead - 1) < need) n = lead - 1;
    }
    return std::string(text.substr(0, n));
}

}  // namespace qv
