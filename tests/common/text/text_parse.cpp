/*
 * Checks small parsers and formatters for settings, file names, numbers and version texts. They
 * report bad input through the return value: false, -1, or a version that counts as 0.0.0. Most
 * tests are tables of good and bad text, and the bad rows mark limits that callers may rely on,
 * such as lengths, blanks and overflow.
 */
#include "common/text/text_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(TextParse, TruthyText) {
    for (const char* yes : {"1", "on", "ON", "Yes", "TRUE", "true"}) EXPECT_TRUE(qv::is_truthy_text(yes)) << yes;
    // Nothing is trimmed and the whole word must match, so " yes" and "truee" are both false.
    for (const char* no : {"", "0", "off", " yes", "yes ", "truee", "y", "2"}) {
        EXPECT_FALSE(qv::is_truthy_text(no)) << no;
    }
    EXPECT_FALSE(qv::is_truthy_text(nullptr));
}

TEST(TextParse, EqualsNocaseFoldsAsciiOnly) {
    EXPECT_TRUE(qv::equals_nocase("Game.EXE", "game.exe"));
    EXPECT_FALSE(qv::equals_nocase("game.exe", "game.ex"));
    EXPECT_FALSE(qv::equals_nocase("\xC3\x89", "\xC3\xA9"));  // É and é differ
    EXPECT_TRUE(qv::equals_nocase("", ""));
}

// The ending is matched in any case and the limit of 64 bytes includes it. Blanks, brackets, '-',
// '+' and '_' may stand inside a name, but it can't begin with a dot or a blank. Path separators,
// quotes and '&' are refused.
TEST(TextParse, ExeName) {
    for (const char* ok : {"Game (x64).exe", "A.EXE", "a.exe", "my_game-2+.Exe"}) {
        EXPECT_TRUE(qv::is_exe_name(ok)) << ok;
    }
    const std::string long_name = std::string(61, 'a') + ".exe";  // 65 bytes
    const std::string longest = std::string(60, 'a') + ".exe";    // 64 bytes
    EXPECT_FALSE(qv::is_exe_name(long_name));
    EXPECT_TRUE(qv::is_exe_name(longest));
    for (const char* bad : {".hidden.exe", " a.exe", "game.com", "a\\b.exe", "a&b.exe", "a\".exe", ".exe",
                            "a/b.exe", "game.exe "}) {
        EXPECT_FALSE(qv::is_exe_name(bad)) << bad;
    }
}

TEST(TextParse, Format1dp) {
    EXPECT_EQ(qv::format_1dp(1.25), "1.2");  // binary 1.25 rounds half to even
    EXPECT_EQ(qv::format_1dp(-0.06), "-0.1");
    EXPECT_EQ(qv::format_1dp(12345.0), "12345.0");
}

// Blanks, tabs and line ends around the digit are dropped, but exactly one digit must remain.
TEST(TextParse, Digit0To8) {
    EXPECT_EQ(qv::parse_digit_0_8(" 3\n"), 3);
    EXPECT_EQ(qv::parse_digit_0_8("\t\r0\r\n"), 0);
    EXPECT_EQ(qv::parse_digit_0_8("8"), 8);
    for (const char* bad : {"9", "10", "", "  ", "a", "3 3", "-1"}) {
        EXPECT_EQ(qv::parse_digit_0_8(bad), -1) << bad;
    }
    // With a length given, only that many bytes are read, so the 'x' is not seen.
    EXPECT_EQ(qv::parse_digit_0_8("7x", 1), 7);
    EXPECT_EQ(qv::parse_digit_0_8(nullptr, 0), -1);
}

// On success the number and the separator are taken off the front of the view. On failure neither
// the view nor the output may change, so a caller can try another format on the same text. A
// leading zero is refused unless the number is 0 itself.
TEST(TextParse, TakeUintThen) {
    struct Case {
        const char* in;
        const char* sep;
        bool ok;
        std::uint64_t value;
        const char* rest;
    };
    const Case cases[] = {
        {"12.5", ".", true, 12, "5"},
        {"0.5", ".", true, 0, "5"},
        {"18446744073709551615,", ",", true, UINT64_MAX, ""},
        {"012.5", ".", false, 0, "012.5"},
        {"18446744073709551616,", ",", false, 0, "18446744073709551616,"},
        {"12", ".", false, 0, "12"},
        {"12:5", ".", false, 0, "12:5"},
        {"-1.5", ".", false, 0, "-1.5"},
        {".5", ".", false, 0, ".5"},
        {"7 | x", " | ", true, 7, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string_view view = c.in;
        // A preset that no good row produces, so a write on failure shows.
        std::uint64_t out = 99;
        EXPECT_EQ(qv::take_uint_then(view, out, c.sep), c.ok);
        EXPECT_EQ(view, c.rest);
        EXPECT_EQ(out, c.ok ? c.value : 99u);
    }
}

// Parts are compared as numbers, so 1.10.0 is above 1.9.9. A side that is null or not exactly
// three plain numbers counts as 0.0.0, which makes "1.2" lower than "0.0.1".
TEST(TextParse, CompareVersions) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    const Case cases[] = {
        {"1.10.0", "1.9.9", 1},
        {"1.9.9", "1.10.0", -1},
        {"1.2.3", "1.2.3", 0},
        {"1.2.3-beta", "0.0.0", 0},   // a suffix makes the side invalid
        {"2.0.0", nullptr, 1},
        {nullptr, nullptr, 0},
        {"-1.0.0", "0.0.0", 0},       // a negative part counts as 0.0.0
        {"1.2", "0.0.1", -1},
        {"1.2.3 ", "0.0.1", -1},      // trailing space is a trailing character
        {"0.0.1", "99999999999.0.0", 1},  // a part beyond int is invalid, not undefined
        {"2147483647.0.0", "2147483646.9.9", 1},
        {"0.0.1", "1.2.3.4", 1},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined, so null is printed as a word.
        EXPECT_EQ(qv::compare_versions(c.a, c.b), c.result)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
}

TEST(TextParse, PathLeafSplitsOnBackslashOnly) {
    EXPECT_EQ(qv::path_leaf(u"C:\\Games\\game.exe"), u"game.exe");
    EXPECT_EQ(qv::path_leaf(u"C:/Games/game.exe"), u"C:/Games/game.exe");
    // Nothing follows the last backslash, so the leaf is empty rather than the folder name.
    EXPECT_EQ(qv::path_leaf(u"trailing\\"), u"");
    EXPECT_EQ(qv::path_leaf(std::string_view("a\\b")), "b");
}

}  // namespace
