/*
 * Checks readers that pull single fields straight out of JSON text without building a tree. The
 * loose ones take the first place where the quoted name fits their pattern, at any depth, and
 * signal absence with an empty string, -1 or -999. The strict ones return false and leave the
 * output alone unless the name occurs exactly once with a value in the narrow form they accept.
 * The member readers look only at the root object's own members. The last test runs several of
 * them over whole messages, one of them built with json_escape_drop_ctl.
 */
#include "common/json/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/json_quote.h"

namespace {

struct StrCase {
    std::string text, name, want;
};

TEST(JsonFields, FieldStr) {
    // The name must be followed at once by a colon and an opening quote. Inside the value a
    // backslash is dropped and the byte after it kept, so \" gives a quote but \n gives the letter
    // n, not a line break.
    const std::vector<StrCase> cases = {
        {R"({"a":"x"})", "a", "x"},
        {R"({"a": "x"})", "a", ""},  // the pattern allows no space
        {R"({"a" :"x"})", "a", ""},
        {R"({"a":"x\"y"})", "a", "x\"y"},
        {R"({"a":"x\ny\\z\/"})", "a", "xny\\z/"},
        {R"({"a":5})", "a", ""},
        {R"({"b":"1","a":"2"})", "a", "2"},
        {R"({"o":{"a":"deep"},"a":"top"})", "a", "deep"},  // first match at any depth
        {R"({"a":"unterminated)", "a", "unterminated"},
        {R"({"ab":"x"})", "a", ""},
        {R"({"A":"x"})", "a", ""},
        // A value this program escaped cannot forge the pattern...
        {R"({"s":"\"a\":\"fake","a":"real"})", "a", "real"},
        // ...but the first raw occurrence counts, member or not.
        {R"({"s":"x", "note":"a":"raw", "a":"real"})", "a", "raw"},
        {std::string("{\"a\":\"x\0y\"}", 11), "a", "x"},  // read up to the first zero byte
        {std::string("\0{\"a\":\"x\"}", 10), "a", ""},
    };
    for (const StrCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qv::json_field_str(c.text, c.name), c.want);
    }
    // The value ends at the first quote that isn't escaped, so the text after it has no influence.
    EXPECT_EQ(qv::json_field_str(R"({"note":"a":"raw"})", "note"), "a");

    // At most 511 bytes; the full variant has no cap and keeps a final backslash.
    const std::string long_value(600, 'v');
    EXPECT_EQ(qv::json_field_str(R"({"a":")" + long_value + "\"}", "a"), long_value.substr(0, 511));
    EXPECT_EQ(qv::json_field_str_full(R"({"a":")" + long_value + "\"}", "a"), long_value);
    EXPECT_EQ(qv::json_field_str_full(R"({"a":"x\)", "a"), "x\\");
    // The full variant reads past a zero byte, where json_field_str stops and would return just
    // "x".
    EXPECT_EQ(qv::json_field_str_full(std::string("{\"a\":\"x\0y\"}", 11), "a"), std::string("x\0y", 3));
    EXPECT_EQ(qv::json_field_str_full(R"({"a":"x\"y"})", "a"), "x\"y");
}

TEST(JsonFields, FieldStrUsesTheWholeName) {
    // Two names that agree in their first 60 bytes are told apart.
    const std::string stem(60, 'n');
    const std::string text = R"({")" + stem + R"(_one":"first",")" + stem + R"(_two":"second"})";
    EXPECT_EQ(qv::json_field_str(text, stem + "_two"), "second");
    EXPECT_EQ(qv::json_field_str_full(text, stem + "_two"), "second");
    // The bare stem begins both names but equals neither; the closing quote is part of the match.
    EXPECT_EQ(qv::json_field_str(text, stem), "");
    const std::string long_name(300, 'k');
    EXPECT_EQ(qv::json_field_str(R"({")" + long_name + R"(":"v"})", long_name), "v");
}

TEST(JsonFields, FieldInt) {
    struct Case {
        std::string text;
        std::int64_t want;
    };
    // -1 means that the name with its colon wasn't found, and 0 that no number follows it. Both
    // are also possible values, so a caller can't tell them apart from real ones. Whitespace and a
    // plus sign are accepted before the digits, a fraction is cut off (12.9 gives 12), and values
    // out of range stop at the nearest 64-bit limit.
    for (const Case& c : std::vector<Case>{
             {R"({"a":5})", 5},
             {R"({"a":"5"})", 0},
             {R"({"b":5})", -1},
             {R"({"a": -12,"b":1})", -12},
             {"{\"a\":\n\t+7}", 7},
             {R"({"a":12.9})", 12},
             {R"({"a":x})", 0},
             {R"({"a":})", 0},
             {R"({"a":99999999999999999999})", INT64_MAX},
             {R"({"a":-99999999999999999999})", INT64_MIN},
             {R"({"a":9223372036854775807})", INT64_MAX},
             {R"({"a":-9223372036854775808})", INT64_MIN},
             {R"({"o":{"a":3},"a":4})", 3},
             {R"({"a")", -1},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qv::json_field_int(c.text, "a"), c.want);
    }
}

TEST(JsonFields, FieldDouble) {
    EXPECT_DOUBLE_EQ(qv::json_field_double(R"({"a":1.5})", "a"), 1.5);
    EXPECT_DOUBLE_EQ(qv::json_field_double(R"({"a": -2e3,"b":1})", "a"), -2000.0);
    EXPECT_DOUBLE_EQ(qv::json_field_double(R"({"a":"3"})", "a"), 0.0);
    // A missing field gives -999, while a quoted number on the line above gives 0. A field that
    // can really hold -999 can't use this to detect absence.
    EXPECT_DOUBLE_EQ(qv::json_field_double(R"({"b":1})", "a"), -999.0);
    EXPECT_DOUBLE_EQ(qv::json_field_double(R"({"a":7})", "a"), 7.0);
}

TEST(JsonFields, QuotedFrom) {
    // Spaces between the colon and the quote are allowed here, which json_field_str refuses.
    EXPECT_EQ(qv::json_field_quoted_from(R"({"a":  "x y"})", "a"), "x y");
    // The value is cut at the first quote even when it is escaped, leaving x and the backslash.
    EXPECT_EQ(qv::json_field_quoted_from(R"({"a":"x\"y"})", "a"), "x\\");  // not unescaped
    EXPECT_EQ(qv::json_field_quoted_from("{\"a\":\t\"x\"}", "a"), "");  // spaces only
    EXPECT_EQ(qv::json_field_quoted_from(R"({"a":5})", "a"), "");
    EXPECT_EQ(qv::json_field_quoted_from(R"({"a":"x)", "a"), "");
    const std::string two = R"({"a":"one","a":"two"})";
    EXPECT_EQ(qv::json_field_quoted_from(two, "a", 0), "one");
    // The last argument is the offset where the search starts. Offset 2 lies just after the
    // opening quote of the first "a", so that one no longer matches and the second is found.
    EXPECT_EQ(qv::json_field_quoted_from(two, "a", 2), "two");
    EXPECT_EQ(qv::json_field_quoted_from(two, "a", two.size()), "");
    // A start beyond the end of the text gives an empty result rather than an error.
    EXPECT_EQ(qv::json_field_quoted_from(two, "a", two.size() + 5), "");
}

TEST(JsonFields, UintStrict) {
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t value;
    };
    // Up to ten digits are taken, so 9999999999 passes and the eleven digits of 12345678901 do
    // not. Leading zeros are refused, and after the number only spaces, a comma, a closing brace
    // or the end of the text appear in accepted rows. Spaces may surround the colon, but a tab may
    // not.
    for (const Case& c : std::vector<Case>{
             {R"({"a":5})", true, 5},
             {R"({"a" : 0})", true, 0},
             {R"({"a":0,"b":1})", true, 0},
             {R"({"a":7 })", true, 7},
             {R"({"a":9999999999})", true, 9999999999},
             {R"("a":42)", true, 42},
             {R"({"a":01})", false, 0},
             {R"({"a":00})", false, 0},
             {R"({"a":12345678901})", false, 0},
             {R"({"a":5x})", false, 0},
             {R"({"a":5.0})", false, 0},
             {R"({"a":-5})", false, 0},
             {R"({"a":"5"})", false, 0},
             {R"({"a":})", false, 0},
             {"{\"a\":\t5}", false, 0},
             {R"({"a":5,"a":5})", false, 0},
             {R"({"a":5,"b":"a"})", false, 0},  // a second "a", as a value
             {R"({"b":5})", false, 0},
         }) {
        SCOPED_TRACE(c.text);
        // No row expects 123, so a value written before a refusal would be noticed.
        std::uint64_t out = 123;
        EXPECT_EQ(qv::json_field_uint_strict(c.text, "a", out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 123u);
    }
}

TEST(JsonFields, StrStrict) {
    struct Case {
        std::string text;
        std::size_t max;
        bool ok;
        std::string value;
    };
    // The limit is inclusive: with max 5, "12345" passes and "123456" fails rather than being cut.
    // A backslash in the value refuses it outright, so an accepted value is exactly the bytes
    // between the quotes.
    for (const Case& c : std::vector<Case>{
             {R"({"name":"pic.png"})", 80, true, "pic.png"},
             {R"({"name" :  "pic.png" ,"w":1})", 80, true, "pic.png"},
             {R"({"name":""})", 80, true, ""},
             {R"({"name":"12345"})", 5, true, "12345"},
             {R"({"name":"123456"})", 5, false, ""},
             {R"({"name":"a\"b"})", 80, false, ""},
             {R"({"name":"a\\b"})", 80, false, ""},
             {R"({"name":"open)", 80, false, ""},
             {R"({"name":5})", 80, false, ""},
             {R"({"name":"a","name":"b"})", 80, false, ""},
             {R"({"x":"name"})", 80, false, ""},
         }) {
        SCOPED_TRACE(c.text);
        std::string out = "before";
        EXPECT_EQ(qv::json_field_str_strict(c.text, "name", out, c.max), c.ok);
        // A refused read must leave "before" in place, which also sets it apart from an accepted
        // empty value.
        EXPECT_EQ(out, c.ok ? c.value : "before");
    }
}

TEST(JsonFields, IsType) {
    // The type has to be the first member, written without spaces, and its closing quote is
    // compared too. That is why "statusx" and the unterminated "status" both fail.
    EXPECT_TRUE(qv::json_is_type(R"({"t":"status","live":"yes"})", "status"));
    EXPECT_TRUE(qv::json_is_type(R"({"t":"status"})", "status"));
    EXPECT_FALSE(qv::json_is_type(R"({"t":"statusx"})", "status"));
    EXPECT_FALSE(qv::json_is_type(R"({"t":"stat"})", "status"));
    EXPECT_FALSE(qv::json_is_type(R"({ "t":"status"})", "status"));
    EXPECT_FALSE(qv::json_is_type(R"({"x":1,"t":"status"})", "status"));
    EXPECT_FALSE(qv::json_is_type(R"({"t":"status)", "status"));
}

TEST(JsonFields, MemberAtTopLevelOnly) {
    // The nested k comes first in the text but is passed over, where json_field_str would have
    // returned "no".
    EXPECT_EQ(qv::json_member_str(R"({"x":{"k":"no"},"k":"yes"})", "k"), "yes");
    EXPECT_EQ(qv::json_member_str(R"({"x":["k",{"k":"no"}],"k":"yes"})", "k"), "yes");
    EXPECT_EQ(qv::json_member_str(R"({"s":"\"k\":\"no","k":"yes"})", "k"), "yes");
    EXPECT_EQ(qv::json_member_str(R"({"x":{"k":"no"}})", "k"), "");
    EXPECT_EQ(qv::json_member_str(R"({"k":"a\/b\\c\"d"})", "k"), "a/b\\c\"d");
    EXPECT_EQ(qv::json_member_str(R"({"k":"a\nb"})", "k"), "");
    EXPECT_EQ(qv::json_member_str(R"({"k":"a\u0041"})", "k"), "");
    EXPECT_EQ(qv::json_member_str(R"({"k": "v"})", "k"), "");
    EXPECT_EQ(qv::json_member_str(R"({"k":"open)", "k"), "");
    EXPECT_EQ(qv::json_member_str(R"({"k":5})", "k"), "");

    // The result is the offset of the value's first byte: the brace, the three bytes of "k" and
    // the colon fill 0 to 4, so the 1 is at 5.
    EXPECT_EQ(qv::json_find_member(R"({"k":1})", "k"), 5);
    EXPECT_EQ(qv::json_find_member(R"({"k" :1})", "k"), -1);
    // "kk" must not match; the value of the real k follows at offset 12.
    EXPECT_EQ(qv::json_find_member(R"({"kk":1,"k":2})", "k"), 12);
    // The root is an array, so it has no members of its own even though an object inside it has a
    // k.
    EXPECT_EQ(qv::json_find_member(R"([{"k":1}])", "k"), -1);
    EXPECT_EQ(qv::json_find_member("", "k"), -1);
}

// The answers and files the system reads with these readers.
TEST(JsonFields, ControlLinkShapes) {
    const std::string answer =
        R"({"t":"status","live":"yes","feed":"receiving","name":"Studio \"B\"","service":"",)"
        R"("live_s":125,"fps":60,"recording":1,"extras":2,"telemetry_epoch":7,"v4c":0,)"
        R"("card_sync":{"id":41,"self":1},"plats":[{"name":"One","live":1},{"name":"Two"}]})";
    EXPECT_TRUE(qv::json_is_type(answer, "status"));
    EXPECT_EQ(qv::json_field_str(answer, "live"), "yes");
    EXPECT_EQ(qv::json_field_str(answer, "feed"), "receiving");
    // The names inside plats come later in the text, so the first match is the outer one. A sender
    // that moved plats ahead of it would change this answer.
    EXPECT_EQ(qv::json_field_str(answer, "name"), "Studio \"B\"");
    EXPECT_EQ(qv::json_field_str(answer, "service"), "");
    // The missing field reads the same as the empty "service" above, so an empty result doesn't
    // prove that the field was sent.
    EXPECT_EQ(qv::json_field_str(answer, "live_why"), "");
    EXPECT_EQ(qv::json_field_int(answer, "live_s"), 125);
    EXPECT_EQ(qv::json_field_int(answer, "telemetry_epoch"), 7);
    EXPECT_EQ(qv::json_field_int(answer, "audio_cap"), -1);
    // id sits inside card_sync and is found because this reader ignores depth.
    EXPECT_EQ(qv::json_field_int(answer, "id"), 41);
    EXPECT_EQ(qv::json_member_str(answer, "name"), "Studio \"B\"");

    const std::string done = R"({"t":"p2.done","name":"GAMER-PC","media_port":9010,"fin":")" +
                             std::string(64, 'a') + "\"}";
    EXPECT_EQ(qv::json_field_str(done, "name"), "GAMER-PC");
    EXPECT_EQ(qv::json_field_int(done, "media_port"), 9010);
    EXPECT_EQ(qv::json_field_str(done, "fin").size(), 64u);

    // A sender-built message with an escaped outside name reads back intact.
    const std::string name = "My \"best\" app\\x";
    // Without the escaping, the first quote inside the name would end the value early and the
    // reader would return "My ".
    const std::string msg = R"({"t":"status","apps":")" + qv::json_escape_drop_ctl(name) + R"(","srt_ms":120})";
    EXPECT_EQ(qv::json_field_str(msg, "apps"), name);
    EXPECT_EQ(qv::json_field_int(msg, "srt_ms"), 120);
}

}  // namespace
