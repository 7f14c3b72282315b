// The JSON checker accepts exactly what the parser accepts, and reports the
// kind and an object's decoded member names as the parser would.
#include "common/json/json_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each text goes through both json_parse and json_check and the verdicts are compared, so no row
// states its expected result. A rule changed in just one of the two fails here.
TEST(JsonCheck, AgreesWithTheParser) {
    // 129 levels is the parser's limit and 130 is one too many; the checker must draw the same
    // line.
    const std::string deep_ok = std::string(129, '[') + std::string(129, ']');
    const std::string too_deep = std::string(130, '[') + std::string(130, ']');
    const std::string cases[] = {
        "{}", "[]", "null", "true", "false", "0", "-0.5e+3", "\"a\\u00e9\\ud83d\\ude00\"", " {\"a\":[1,{\"b\":null}]} ",
        "{\"a\":1,\"a\":2}",            // duplicate key
        "{\"a\":1,\"\\u0061\":2}",      // duplicate once decoded
        "[{\"x\":1,\"x\":1}]",          // duplicate inside an array
        "{\"a\":1,}", "[1,]", "[01]", "1.", "-", "+1", "1e", "tru", "nul", "{\"a\" 1}", "{a:1}", "\"\\x\"",
        "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"a\nb\"", "\"open", "{} {}", "", "  ", deep_ok, too_deep,
    };
    for (const std::string& text : cases) {
        bool parsed = true;
        qv::JsonValue v;
        try {
            v = qv::json_parse(text);
        } catch (const qv::JsonError&) {
            parsed = false;
        }
        qv::JsonKind kind = qv::JsonKind::null;
        std::vector<std::string> keys;
        EXPECT_EQ(qv::json_check(text, &kind, &keys), parsed) << text;
        // After a throw v is still the default null value, so there is no kind or key list to
        // compare.
        if (!parsed) continue;
        EXPECT_EQ(kind, v.kind) << text;
        if (v.is_object()) {
            EXPECT_EQ(keys, v.keys) << text;
        }
    }
}

TEST(JsonCheck, KeysAreDecodedAndLeftAloneOnFailure) {
    std::vector<std::string> keys;
    // Only the root's names are collected, so "inner" must not appear.
    ASSERT_TRUE(qv::json_check("{\"\\u00e9t\\u00e9\":1,\"b\\\"c\":{\"inner\":2}}", nullptr, &keys));
    EXPECT_EQ(keys, (std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "b\"c"}));
    // The repeated x is refused, and the two names from the earlier call must survive.
    EXPECT_FALSE(qv::json_check("{\"x\":1,\"x\":2}", nullptr, &keys));
    EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
