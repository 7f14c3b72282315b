/*
 * Checks JSON string escaping, the JSON error reply and the lookup of one parameter in a URL
 * query. One table sends the same input through five escaping functions, and a second test ties
 * quoting to the parser and the tree writer, so the three must change together. The query tests
 * are tables of input and expected result, where a trace names the row that failed.
 */
#include "common/json/json_quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/json.h"

namespace {

TEST(JsonQuote, Variants) {
    struct Case {
        std::string in, quote, escape, min, drop, space;
    };
    for (const Case& c : std::vector<Case>{
             {"\n", "\"\\u000a\"", "\\u000a", "\n", "", " "},
             {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\\\"b\\\\c", "a\\\"b\\\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
             {std::string("\0\x1f", 2), "\"\\u0000\\u001f\"", "\\u0000\\u001f", std::string("\0\x1f", 2), "",
              "  "},
             {"/\x7F\xC3\xA9\xFF", "\"/\x7F\xC3\xA9\xFF\"", "/\x7F\xC3\xA9\xFF", "/\x7F\xC3\xA9\xFF",
              "/\x7F\xC3\xA9\xFF", "/\x7F\xC3\xA9\xFF"},
             {"", "\"\"", "", "", "", ""},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qv::json_quote(c.in), c.quote);
        EXPECT_EQ(qv::json_escape(c.in), c.escape);
        EXPECT_EQ(qv::json_escape_min(c.in), c.min);
        EXPECT_EQ(qv::json_escape_drop_ctl(c.in), c.drop);
        EXPECT_EQ(qv::json_escape_ctl_space(c.in), c.space);
    }
}

// Every byte value survives quoting and parsing, and json_quote is exactly
// what the tree writer appends.
TEST(JsonQuote, RoundTripsEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string quoted = qv::json_quote(all);
    // The leading "x" shows that appending keeps what the string already holds.
    std::string appended = "x";
    qv::json_append_quoted(appended, all);
    EXPECT_EQ(appended, "x" + quoted);
    EXPECT_EQ(qv::json_parse(quoted).text, all);
    EXPECT_EQ(qv::json_string(all).dump(), quoted);
    EXPECT_EQ(qv::json_parse("\"" + qv::json_escape(all) + "\"").text, all);
}

TEST(JsonQuote, ErrorReply) {
    int status = 0;
    EXPECT_EQ(qv::json_error_reply(status, 400, "Bad \"id\"\n"), R"({"error":"Bad \"id\"\u000a"})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(qv::json_parse(qv::json_error_reply(status, 500, "x")).get("error").str(), "x");
    EXPECT_EQ(status, 500);
}

TEST(QueryParam, Text) {
    struct Case {
        const char* query;
        const char* name;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {"a=1&b=2&a=3", "a", "1"},
             {"a=1&b=2&a=3", "b", "2"},
             {"a=1&b=2&a=3", "c", ""},
             {"?a=1", "a", ""},  // the '?' belongs to the first segment
             {"?a=1", "?a", "1"},
             {"ab=1&a=2", "a", "2"},
             {"a=&a=2", "a", ""},
             {"a=x%20y+z", "a", "x%20y+z"},  // no decoding
             {"a=1=2&b", "a", "1=2"},
             {"a", "a", ""},
             {"", "a", ""},
         }) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.name);
        EXPECT_EQ(qv::query_param(c.query, c.name), c.want);
    }
}

// Unlike the text lookup, a '?' also ends the part before a name, so "?a=3" gives 3. Digits are
// read up to the first other character, no digits give 0, and a number too large for 64 bits
// becomes UINT64_MAX.
TEST(QueryParam, Uint) {
    struct Case {
        const char* query;
        std::uint64_t want;
    };
    for (const Case& c : std::vector<Case>{
             {"xa=5&a=7", 7},
             {"a=12x", 12},
             {"?a=3", 3},
             {"/api/x?w=1&a=42", 42},
             {"b=1&xa=2", 0},
             {"a=", 0},
             {"a=x", 0},
             {"", 0},
             {"a=18446744073709551615", UINT64_MAX},
             {"a=99999999999999999999", UINT64_MAX},
         }) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(qv::query_param_uint(c.query, "a"), c.want);
    }
}

}  // namespace
