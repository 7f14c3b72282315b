/*
 * Steps through JSON text with two small readers whose callers spell out the expected grammar call
 * by call. JsonPull moves a pointer towards end and hands strings out as views, so the text must
 * outlive both the reader and those views. JsonCursor keeps an offset instead and decodes strings
 * into the caller's own string. A refused string read leaves the output untouched in both.
 */
#include "common/json/json_pull.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(JsonPull, ReadsAHandWrittenObject) {
    const std::string text = " { \"name\" : \"clip\" , \"on\" : true , \"gain\" : -0.0 , \"skip\" : 12 } ";
    qv::JsonPull p(text);
    ASSERT_TRUE(p.expect('{'));
    std::string_view key, value;
    ASSERT_TRUE(p.plain_string(key));
    EXPECT_EQ(key, "name");
    ASSERT_TRUE(p.expect(':'));
    ASSERT_TRUE(p.plain_string(value));
    EXPECT_EQ(value, "clip");
    EXPECT_EQ(value.data(), text.data() + text.find("clip"));  // a view into the text
    ASSERT_TRUE(p.expect(','));
    bool flag = false;
    ASSERT_TRUE(p.plain_string(key));
    ASSERT_TRUE(p.expect(':'));
    ASSERT_TRUE(p.scalar_truthy(flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(p.expect(','));
    ASSERT_TRUE(p.plain_string(key));
    ASSERT_TRUE(p.expect(':'));
    ASSERT_TRUE(p.scalar_truthy(flag));
    EXPECT_FALSE(flag);
    ASSERT_TRUE(p.expect(','));
    ASSERT_TRUE(p.plain_string(key));
    ASSERT_TRUE(p.expect(':'));
    ASSERT_TRUE(p.skip_scalar());
    // The refused comma doesn't use up the brace, so a caller can ask for another member first and
    // for the end of the object next.
    EXPECT_FALSE(p.expect(','));
    ASSERT_TRUE(p.expect('}'));
    // Skipping the last space brings the reader to the end, where a further expect() refuses.
    EXPECT_EQ(p.skip_ws(), p.end);
    EXPECT_FALSE(p.expect('}'));
}

TEST(JsonPull, PlainStringRefusals) {
    // An escape is refused because a view into the text can't hold decoded characters.
    for (const std::string text : {"\"a\\\"b\"", "\"a\tb\"", "\"open", "x\"a\"", ""}) {
        SCOPED_TRACE(text);
        qv::JsonPull p(text);
        std::string_view out = "unchanged";
        EXPECT_FALSE(p.plain_string(out));
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(JsonPull, ScalarTruthy) {
    struct Case {
        const char* text;
        bool ok, truthy;
        std::size_t consumed;
    };
    // consumed counts from the start of the text, leading spaces included, so "  7 " uses 3 bytes
    // and leaves the last space.
    for (const Case& c : std::vector<Case>{
             {"true,", true, true, 4},
             {"false}", true, false, 5},
             {"null", true, false, 4},
             {"0", true, false, 1},
             {"-0.0e+0]", true, false, 7},
             {"0e5", true, true, 3},  // unlike JsonValue::truthy
             {"12", true, true, 2},
             {"  7 ", true, true, 3},
             {"-", true, false, 1},
             {"x", false, false, 0},
             {"\"s\"", false, false, 0},
             {"", false, false, 0},
         }) {
        SCOPED_TRACE(c.text);
        qv::JsonPull p(c.text, c.text + std::char_traits<char>::length(c.text));
        // Starts as the opposite of the expected answer, so a call that succeeds without setting
        // the flag fails the row.
        bool flag = !c.truthy;
        EXPECT_EQ(p.scalar_truthy(flag), c.ok);
        if (c.ok) {
            EXPECT_EQ(flag, c.truthy);
            EXPECT_EQ(static_cast<std::size_t>(p.pos - c.text), c.consumed);
        }
    }
}

TEST(JsonCursor, String) {
    struct Case {
        std::string text;
        bool ok;
        std::string value;
    };
    for (const Case& c : std::vector<Case>{
             {R"("plain")", true, "plain"},
             {R"("a\"b\/c\\d")", true, "a\"b/c\\d"},
             {R"("\u00e9")", true, "\xC3\xA9"},
             {R"("\u20AC")", true, "\xE2\x82\xAC"},
             {R"("\u0041")", true, "A"},
             {"\"caf\xC3\xA9\"", true, "caf\xC3\xA9"},
             {R"("")", true, ""},
             {R"("a\nb")", false, ""},
             {R"("a\tb")", false, ""},
             {R"("\u001f")", false, ""},
             {R"("\u007f")", false, ""},
             {R"("\ud83d\ude00")", false, ""},
             {R"("\udc00")", false, ""},
             {R"("\u12")", false, ""},
             {R"("\u12x4")", false, ""},
             {"\"a\tb\"", false, ""},
             {"\"a\x7F" "b\"", false, ""},
             {"\"open", false, ""},
             {"\"esc\\", false, ""},
             {" \"lead\"", false, ""},
         }) {
        SCOPED_TRACE(c.text);
        qv::JsonCursor cur(c.text);
        std::string out = "before";
        EXPECT_EQ(cur.string(out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : "before");
        // After a refusal the position is still 0, even when the fault lay further on, so the
        // caller can try something else from the same place.
        EXPECT_EQ(cur.pos, c.ok ? c.text.size() : 0u);
    }
}

TEST(JsonCursor, SkipsWhitespace) {
    const std::string text = " \t\r\n\"k\" ";
    qv::JsonCursor cur(text);
    // string() doesn't skip whitespace itself, so this call must come first; it passes the four
    // bytes before the quote.
    cur.skip_ws();
    EXPECT_EQ(cur.pos, 4u);
    std::string out;
    EXPECT_TRUE(cur.string(out));
    EXPECT_EQ(out, "k");
    cur.skip_ws();
    EXPECT_EQ(cur.pos, text.size());
}

}  // namespace
