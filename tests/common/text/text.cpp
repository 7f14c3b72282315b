/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, and the cutting of UTF-8 to a
 * byte limit. Each direction has a lenient form that puts U+FFFD in place of bad input and a
 * strict form that returns an empty string for it. The tables run the same input through both, so
 * a change to one form shows against the other. Further tests cover zero characters inside the
 * text and the edges of each encoding length.
 */
#include "common/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace std::string_literals;

TEST(Utf16ToUtf8, LoneSurrogatesAreReplacedOrRefused) {
    struct Case {
        std::u16string in;
        std::string replaced;
    };
    const Case cases[] = {
        {u"\xD800"s, "\xEF\xBF\xBD"},
        {u"\xDC00"s, "\xEF\xBF\xBD"},
        {u"a\xD83D"s, "a\xEF\xBF\xBD"},                         // high surrogate at the end
        {u"\xDE00\xD83D"s, "\xEF\xBF\xBD\xEF\xBF\xBD"},         // pair in the wrong order
        {u"\xD83D" u"x"s, "\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::to_utf8(c.in), c.replaced);
        // The strict form refuses the whole text, even the valid "a" before a lone surrogate.
        EXPECT_EQ(qv::to_utf8_strict(c.in), "");
    }
}

TEST(Utf16ToUtf8, ValidTextConvertsInEveryForm) {
    const std::u16string wide = u"A\u00E9\u20AC\U0001F600\U0010FFFF";
    const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    EXPECT_EQ(qv::to_utf8(wide), utf8);
    EXPECT_EQ(qv::to_utf8_strict(wide), utf8);
    EXPECT_EQ(qv::to_utf8(wide.c_str()), utf8);
    EXPECT_EQ(qv::wide_view_to_utf8(wide.data(), wide.size()), utf8);
    EXPECT_EQ(qv::to_utf16(utf8), wide);
    EXPECT_EQ(qv::utf8_to_wide_strict(utf8), wide);
}

TEST(Utf16ToUtf8, ZeroTerminatedFormsStopAtZeroCountedFormsKeepIt) {
    const std::u16string wide = u"ab\0cd"s;
    EXPECT_EQ(qv::to_utf8(wide.c_str()), "ab");
    EXPECT_EQ(qv::to_utf8(wide), "ab");  // a wide string counts up to its first zero
    // The view carries its length, so the zero and what follows it are kept, while the same data
    // passed as a string above stops at "ab".
    EXPECT_EQ(qv::to_utf8(std::u16string_view(wide)), "ab\0cd"s);
    EXPECT_EQ(qv::to_utf8(wide.data(), wide.size()), "ab\0cd"s);
    EXPECT_EQ(qv::wide_view_to_utf8(wide.data(), wide.size()), "ab\0cd"s);
    EXPECT_EQ(qv::to_utf8_strict(wide), "ab\0cd"s);  // counted
    // The cast picks the pointer overload; a null pointer counts as empty text.
    EXPECT_EQ(qv::to_utf8(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(qv::to_utf8(u""), "");

    const std::string narrow = "ab\0cd"s;
    EXPECT_EQ(qv::utf8_to_wide(narrow.c_str()), u"ab");
    EXPECT_EQ(qv::utf8_to_wide(nullptr), u"");
    EXPECT_EQ(qv::utf8_to_wide_n(narrow), u"ab\0cd"s);
    EXPECT_EQ(qv::to_utf16(""), u"");
}

TEST(Utf8ToUtf16, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
    struct Case {
        const char* name;
        std::string in;
        std::u16string out;
    };
    // The number of replacements depends on how far the bytes could still begin a valid character.
    // F0 9F 98 is a good start cut short, so it gives one. After E0 the next byte must be A0 to
    // BF, so E0 80 80 breaks at once and gives three. Some literals are split in two because a hex
    // escape would otherwise take in the following letter, as with \x82 and "A".
    const Case cases[] = {
        {"lone lead byte", "\xC3", u"\uFFFD"},
        {"lone continuation", "\x80", u"\uFFFD"},
        {"overlong two-byte", "\xC0\x80", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated four-byte", "\xF0\x9F\x98", u"\uFFFD"},
        {"truncated then ASCII", "\xE2\x82" "A", u"\uFFFD" u"A"},
        {"invalid byte", "a\xFF" "b", u"a\uFFFD" u"b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::to_utf16(c.in), c.out);
        EXPECT_EQ(qv::utf8_to_wide_n(c.in), c.out);
        EXPECT_EQ(qv::utf8_to_wide_strict(c.in), u"");
    }
}

TEST(Utf8ToUtf16, RoundTripOfEveryScalarValueRange) {
    // Code points at the edges of each encoding length.
    for (char32_t cp : {0x01u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u,
                        0x1F600u, 0x10FFFFu}) {
        std::u16string w;
        if (cp < 0x10000) {
            w.push_back(static_cast<char16_t>(cp));
        } else {
            // Code points from 0x10000 up need a surrogate pair. For 0x1F600 the rest is 0xF600:
            // its upper bits, 0x3D, give D83D and its lower ten bits, 0x200, give DE00.
            w.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            w.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        const std::string u = qv::to_utf8_strict(w);
        // An empty result means that the strict form refused the text, so comparing further would
        // be pointless.
        ASSERT_FALSE(u.empty()) << std::hex << static_cast<std::uint32_t>(cp);
        EXPECT_EQ(qv::utf8_to_wide_strict(u), w) << std::hex << static_cast<std::uint32_t>(cp);
    }
}

TEST(Utf8Prefix, CutsBackToACharacterBoundary) {
    const std::string e = "\xC3\xA9";            // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";    // €, 3 bytes
    const std::string face = "\xF0\x9F\x98\x80";  // 4 bytes
    struct Case {
        std::string in;
        std::size_t max;
        std::string want;
    };
    std::string e40, e31, euro21, face15;
    for (int i = 0; i < 40; ++i) e40 += e;
    for (int i = 0; i < 31; ++i) e31 += e;
    for (int i = 0; i < 21; ++i) euro21 += euro;
    for (int i = 0; i < 15; ++i) face15 += face;
    // A limit of 63 falls inside a character for each width. 31 two-byte characters take 62 bytes,
    // "a" and 20 three-byte ones take 61, and 15 four-byte ones take 60. Text within the limit is
    // also trimmed if it ends in an unfinished character, as the 63-byte cut of e40 shows.
    const Case cases[] = {
        {std::string(80, 'x'), 63, std::string(63, 'x')},
        {e40, 63, e31},
        {e40.substr(0, 63), 63, e31},              // already cut inside a character
        {"a" + euro21 + euro, 63, "a" + euro21.substr(0, 60)},
        {face15 + face + face, 63, face15},
        {e, 1, ""},
        {"ab" + e, 10, "ab" + e},
        {"\x80\x80", 10, "\x80\x80"},            // no lead byte: nothing to complete
        {"", 63, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::utf8_prefix(c.in, c.max), c.want) << c.in.size() << "/" << c.max;
}

}  // namespace
