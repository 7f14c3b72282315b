/*
 * Parses JSON text into JsonValue trees, reads and edits those trees, and compares what dump()
 * writes with the expected compact text. Text enters through json_parse, which throws, or through
 * variants that answer with a null value instead; the result carries its kind, text, keys and
 * items. Larger sets of inputs sit in tables walked by a loop, with the input as a scoped trace so
 * that a failure names its row. The tests share no state, only the nested_arrays helper, so they
 * can run in any order.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qv::JsonKind;
using qv::JsonValue;

// Puts n opening brackets, the inner text and n closing brackets together, so nested_arrays(2,
// "1") is [[1]]. With an empty inner the depth is n, while a scalar inner adds one level. n must
// not be negative, since the cast would turn it into a huge length.
std::string nested_arrays(int n, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(n), '[') + inner + std::string(static_cast<std::size_t>(n), ']');
}

// Parsing then writing gives the compact text; member order, number text and
// escapes behave as documented.
TEST(JsonTree, WritesBackCompactly) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {R"({"a":1})", R"({"a":1})"},
        {" [1, 2.50, -0, 1E+3] ", "[1,2.50,-0,1E+3]"},
        {"\t{ \"b\" : 1 ,\r\n\"a\" : [ true , false , null ] , \"c\" : { } }\n",
         R"({"b":1,"a":[true,false,null],"c":{}})"},
        {R"({"z":0,"y":1,"x":2,"w":{"k2":"","k1":[]}})", R"({"z":0,"y":1,"x":2,"w":{"k2":"","k1":[]}})"},
        {"123456789012345678901234567890.000e-0012", "123456789012345678901234567890.000e-0012"},
        {R"("a\/b\\c\"d")", R"("a/b\\c\"d")"},
        {R"("\t\n\r\b\f")", R"("\u0009\u000a\u000d\u0008\u000c")"},
        {R"("\u0000")", R"("\u0000")"},
        {R"("\u00e9\u20AC")", "\"\xC3\xA9\xE2\x82\xAC\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        // Bytes from 0x7F up are neither checked nor re-encoded.
        {"\"\x7F\xFF\xC3\"", "\"\x7F\xFF\xC3\""},
        {"[[],{},\"\",0]", "[[],{},\"\",0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qv::json_parse(c.in).dump(), c.out);
        // And the output reads back to itself.
        EXPECT_EQ(qv::json_parse(c.out).dump(), c.out);
    }
}

TEST(JsonTree, DecodesStrings) {
    // The raw literal holds a backslash and the letter t, while the expected literal holds a real
    // tab byte.
    EXPECT_EQ(qv::json_parse(R"("a\tb")").text, "a\tb");
    EXPECT_EQ(qv::json_parse(R"("\ud83d\ude00")").text, "\xF0\x9F\x98\x80");
    EXPECT_EQ(qv::json_parse(R"("\uD83D\uDE00")").text, "\xF0\x9F\x98\x80");
    JsonValue zero = qv::json_parse(R"("x\u0000y")");
    // The length is passed because a string built from the pointer alone would stop at the zero
    // byte and hold just "x".
    EXPECT_EQ(zero.text, std::string("x\0y", 3));
}

TEST(JsonTree, RefusesBadDocumentsWithOneError) {
    // The whole text must be one value with nothing but whitespace around it, so "[1]]" and "1 2"
    // fail on what is left after a complete value. A high surrogate must be followed at once by an
    // escaped low one, and a low one may not come first.
    const std::vector<std::string> bad = {
        "",
        "   ",
        R"({"a":1,"a":2})",
        "[1,]",
        "{,}",
        R"({"a":1,})",
        R"({"a"})",
        R"({"a" 1})",
        "{a:1}",
        "[1 2]",
        "01",
        "[01]",
        "-01",
        "1.",
        "1.e5",
        "1e",
        "1e+",
        "-",
        ".5",
        "+1",
        "0x10",
        "NaN",
        "tru",
        "nul",
        "nullx",
        "[true false]",
        "\"unterminated",
        "\"a\tb\"",                  // raw control byte
        std::string("\"a\0b\"", 5),  // raw zero byte
        "\"a\nb\"",
        R"("\x41")",
        R"("\u12")",
        R"("\u12G4")",
        R"("\ud83d")",
        R"("\ud83dx")",
        R"("\ud83d\u0041")",
        R"("\ud83d\ud83d")",
        R"("\udc00")",
        R"("\ude00\ud83d")",
        "\"\\",
        "{\"a\":1} x",
        "[1]]",
        "1 2",
        "\xEF\xBB\xBF{}",  // a byte-order mark is not whitespace
        "{\"a\":1}\v",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        try {
            qv::json_parse(text);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "parsed";
        } catch (const std::runtime_error& e) {
            // Bad input of every sort in the table gives the same message, so callers can't learn
            // from it what was wrong or where.
            EXPECT_STREQ(e.what(), "Invalid JSON");
        }
        // The variant that doesn't throw answers null for the same text, which a caller can't tell
        // from a valid document holding null.
        EXPECT_TRUE(qv::json_parse_or_null(text).is_null());
    }
}

TEST(JsonTree, NestingLimit) {
    // 129 values inside one another are the deepest accepted document; the next line adds one more
    // and must throw.
    EXPECT_EQ(qv::json_parse(nested_arrays(129)).dump(), nested_arrays(129));
    EXPECT_THROW(qv::json_parse(nested_arrays(130)), qv::JsonError);
    // The limit counts values, so a scalar inside 129 arrays is one too deep.
    EXPECT_NO_THROW(qv::json_parse(nested_arrays(128, "1")));
    // 129 arrays plus the scalar make 130 levels, whereas the line above stays at 128 + 1 = 129.
    EXPECT_THROW(qv::json_parse(nested_arrays(129, "1")), qv::JsonError);
    // Objects count the same way.
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "{}" + std::string(128, '}');  // 129 objects
    EXPECT_NO_THROW(qv::json_parse(objects));
    // One more wrapper around the 129 objects makes 130, just past the limit.
    EXPECT_THROW(qv::json_parse("{\"a\":" + objects + "}"), qv::JsonError);
    // Far deeper input fails cleanly instead of exhausting the stack.
    EXPECT_THROW(qv::json_parse(std::string(1000000, '[')), qv::JsonError);
}

TEST(JsonTree, KindsAndTexts) {
    JsonValue v = qv::json_parse(R"({"n":null,"t":true,"f":false,"num":-1.5e3,"s":"x","a":[1],"o":{}})");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.keys, (std::vector<std::string>{"n", "t", "f", "num", "s", "a", "o"}));
    EXPECT_EQ(v.get("n").kind, JsonKind::null);
    // true and false share the kind literal and are told apart by their text; null has a kind of
    // its own.
    EXPECT_EQ(v.get("t").kind, JsonKind::literal);
    EXPECT_EQ(v.get("t").text, "true");
    EXPECT_EQ(v.get("f").text, "false");
    EXPECT_EQ(v.get("num").kind, JsonKind::number);
    EXPECT_EQ(v.get("num").text, "-1.5e3");
    EXPECT_EQ(v.get("s").kind, JsonKind::string);
    EXPECT_EQ(v.get("a").kind, JsonKind::array);
    EXPECT_EQ(v.get("o").kind, JsonKind::object);
    // str() never turns other kinds into text.
    EXPECT_EQ(v.get("s").str(), "x");
    EXPECT_EQ(v.get("num").str(), "");
    EXPECT_EQ(v.get("t").str(), "");
}

TEST(JsonTree, GetIsSafeOnAnything) {
    JsonValue v = qv::json_parse(R"({"a":{"b":"deep"},"arr":[1,2]})");
    EXPECT_EQ(v.get("a").get("b").str(), "deep");
    EXPECT_TRUE(v.get("missing").is_null());
    // A failed lookup gives a null value that can itself be searched, so a chain of get() calls
    // needs no check between its steps.
    EXPECT_TRUE(v.get("missing").get("b").get("c").is_null());
    // Array elements can't be reached by get() with their index as a name, and has() agrees below.
    EXPECT_TRUE(v.get("arr").get("0").is_null());
    EXPECT_EQ(v.get("arr").get("x").str(), "");
    EXPECT_TRUE(JsonValue().get("a").is_null());
    EXPECT_TRUE(v.has("arr"));
    EXPECT_FALSE(v.has("ARR"));  // exact, case-sensitive
    EXPECT_FALSE(v.get("arr").has("0"));
}

TEST(JsonTree, Truthy) {
    struct Case {
        const char* text;
        bool truthy;
    };
    // A number is false when its digits before the exponent are all zero, so 0e5 is false and 0.01
    // is true. Strings and containers are judged by emptiness alone, which makes "0" and [0] true.
    for (const Case& c : std::vector<Case>{
             {"true", true},     {"false", false}, {"null", false},  {"0", false},
             {"0.0", false},     {"-0", false},    {"0e5", false},   {"0E9", false},
             {"0.01", true},     {"0.5", true},    {"1e-9", true},   {"-3", true},
             {"\"\"", false},    {"\"0\"", true},  {"[]", false},    {"[0]", true},
             {"{}", false},      {"{\"a\":null}", true},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qv::json_parse(c.text).truthy(), c.truthy);
    }
}

TEST(JsonTree, ToUint) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    // Only a number written as plain digits is taken, so 1.0 and 1e3 are refused although their
    // values are whole. The largest 64-bit value passes and the next one up fails instead of
    // wrapping round to 0.
    for (const Case& c : std::vector<Case>{
             {"0", true, 0},
             {"42", true, 42},
             {"18446744073709551615", true, UINT64_MAX},
             {"18446744073709551616", false, 0},
             {"99999999999999999999", false, 0},
             {"1.0", false, 0},
             {"1e3", false, 0},
             {"1E3", false, 0},
             {"-1", false, 0},
             {"-0", false, 0},
             {"\"5\"", false, 0},
             {"true", false, 0},
             {"[1]", false, 0},
         }) {
        SCOPED_TRACE(c.text);
        // No row expects 777, so a write to out on a refused row would show.
        std::uint64_t out = 777;
        EXPECT_EQ(qv::json_parse(c.text).to_uint(out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 777u);  // unchanged on failure
    }
    // Numbers built from unchecked text are judged the same way.
    std::uint64_t out = 1;
    EXPECT_FALSE(qv::json_number("+5").to_uint(out));
    EXPECT_FALSE(qv::json_number("").to_uint(out));
    EXPECT_FALSE(qv::json_number("12ab").to_uint(out));
    EXPECT_EQ(out, 1u);
}

TEST(JsonTree, ParseVariants) {
    bool is_object = true;
    // The flag follows the root's kind, so it is true here and turns false for the array below.
    EXPECT_TRUE(qv::json_try_parse(R"({"a":1})", &is_object).is_object());
    EXPECT_TRUE(is_object);
    EXPECT_TRUE(qv::json_try_parse("[1]", &is_object).is_array());
    EXPECT_FALSE(is_object);
    EXPECT_TRUE(qv::json_try_parse("{", &is_object).is_null());
    EXPECT_FALSE(is_object);
    // The flag pointer may be left out.
    EXPECT_TRUE(qv::json_try_parse("{").is_null());

    const std::string ten = R"({"ab":123})";  // exactly 10 bytes
    // The size checks below depend on this exact length, so the test stops here if the sample is
    // ever edited to another size.
    ASSERT_EQ(ten.size(), 10u);
    // The limit is inclusive: 10 bytes pass, while the 11 bytes on the next line give null.
    EXPECT_TRUE(qv::json_parse_object(ten, 10).is_object());
    EXPECT_TRUE(qv::json_parse_object(R"({"ab":1234})", 10).is_null());
    // Valid JSON whose root isn't an object gives null, just as broken text does.
    EXPECT_TRUE(qv::json_parse_object("[]", 10).is_null());
    EXPECT_TRUE(qv::json_parse_object("\"x\"", 10).is_null());
    EXPECT_TRUE(qv::json_parse_object("{", 10).is_null());
    EXPECT_TRUE(qv::json_parse_object(R"({"a":1,"a":1})", 100).is_null());
}

TEST(JsonTree, ParserLeavesTheRestToTheCaller) {
    qv::JsonParser parser(R"( {"a":[1]} tail)");
    JsonValue v = parser.value();
    EXPECT_EQ(v.dump(), R"({"a":[1]})");
    // One leading space plus the nine bytes of the object make 10. The space before "tail" is left
    // unread, so a caller that expects the end must skip whitespace first.
    EXPECT_EQ(parser.pos(), 10u);
    // A literal is taken by its prefix; what follows is the caller's to judge.
    qv::JsonParser lit("nullx");
    EXPECT_TRUE(lit.value().is_null());
    // The four bytes of null are consumed and the x remains, although json_parse refuses this same
    // text as a whole.
    EXPECT_EQ(lit.pos(), 4u);
}

TEST(JsonTree, BuildsDocuments) {
    JsonValue doc = qv::json_object();
    EXPECT_EQ(doc.dump(), "{}");
    doc.set("state", qv::json_string("run\"ning\n"));
    doc.set("steps", qv::json_uint(4));
    doc.set("big", qv::json_uint(UINT64_MAX));
    // Number text is written as given, so 1.50 keeps its final zero.
    doc.set("raw", qv::json_number("1.50"));
    doc.set("ok", qv::json_bool(true));
    JsonValue lines = qv::json_array();
    lines.push(qv::json_string("a"));
    lines.push(JsonValue());
    doc.set("lines", std::move(lines));
    EXPECT_EQ(doc.dump(),
              R"({"state":"run\"ning\u000a","steps":4,"big":18446744073709551615,"raw":1.50,"ok":true,"lines":["a",null]})");

    // Replacing keeps the old position; a new key goes to the end.
    JsonValue v = qv::json_parse(R"({"a":1,"b":2})");
    // set() on an existing name swaps the value in place, because a second member with that name
    // would make text the parser refuses.
    v.set("a", qv::json_uint(9));
    EXPECT_EQ(v.dump(), R"({"a":9,"b":2})");
    v.set("c", qv::json_string(""));
    EXPECT_EQ(v.dump(), R"({"a":9,"b":2,"c":""})");
    // The result tells whether a member was removed, so the second call, which finds none, returns
    // false.
    EXPECT_TRUE(v.erase("b"));
    EXPECT_FALSE(v.erase("b"));
    EXPECT_EQ(v.dump(), R"({"a":9,"c":""})");
    // An object's keys and items run in parallel, so erasing must shorten both or later names
    // would pair with the wrong values.
    EXPECT_EQ(v.keys.size(), v.items.size());

    // A null value becomes a container on first use; other kinds refuse.
    JsonValue n;
    n.set("x", JsonValue());
    EXPECT_EQ(n.dump(), R"({"x":null})");
    JsonValue s = qv::json_string("s");
    // Adding to a string throws logic_error, for misuse by the calling code, rather than the
    // JsonError used for bad input.
    EXPECT_THROW(s.set("x", JsonValue()), std::logic_error);
    EXPECT_THROW(s.push(JsonValue()), std::logic_error);
}

TEST(JsonTree, MoveLeavesSourceNull) {
    JsonValue a = qv::json_parse(R"({"k":[1,2]})");
    JsonValue b = std::move(a);
    EXPECT_EQ(b.dump(), R"({"k":[1,2]})");
    EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move): documented state
    EXPECT_TRUE(a.keys.empty() && a.items.empty() && a.text.empty());
    JsonValue c = qv::json_string("x");
    // The target already holds a string here, so move assignment has to replace old content as
    // well as empty its source.
    c = std::move(b);
    EXPECT_TRUE(b.is_null());
    EXPECT_EQ(c.get("k").items.size(), 2u);
    // A copy is independent of its source.
    JsonValue d = c;
    // The edit replaces a nested array in the copy, and c must still write the original one.
    d.set("k", qv::json_uint(1));
    EXPECT_EQ(c.dump(), R"({"k":[1,2]})");
}

}  // namespace
