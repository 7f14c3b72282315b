/*
 * Checks two parsers of flat JSON objects, whose values are only strings without escapes or
 * unsigned whole numbers, and the helpers that read a message's type and its 32-byte code. Most
 * texts go through both parsers, which must agree on what they accept. They differ in two ways:
 * flat_json_parse alone limits the text to 1024 bytes, and a string member's number reads 0 there
 * but all ones in small_json_parse.
 */
#include "common/json/flat_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using qv::FlatJson;
using qv::SmallJson;

// Builds an object of n numbered members: members(2) gives {"k0":0,"k1":1}. The keys differ, so
// only the count can make a parser refuse it.
std::string members(int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return s + "}";
}

const std::string nr = "00112233445566778899AABBCCDDEEFF";
const std::string er(128, 'c');
// The hex digits of the bytes 0 to 31 in order, so that decoded byte i must equal i.
const std::string mac64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(FlatJson, AcceptsFlatObjects) {
    // Leading zeros are allowed, unlike in standard JSON, and bytes from 0x7F up pass through
    // unchecked inside strings. Eighteen digits are the longest number taken.
    const std::vector<std::string> good = {
        R"({"t":"hello","n":5})",
        "{}",
        " \t{ \r\n} \n",
        " { \"a\" : \"\" , \"b\"\t:\t007 } ",
        R"({"n":999999999999999999})",
        "{\"s\":\"caf\xC3\xA9 / \x7F\"}",
    };
    for (const std::string& text : good) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(qv::flat_json_parse(text).ok);
        EXPECT_TRUE(qv::small_json_parse(text).ok);
    }

    FlatJson f = qv::flat_json_parse(R"({"t":"hello","n":5})");
    ASSERT_EQ(f.members.size(), 2u);
    EXPECT_EQ(f.members[0].key, "t");
    EXPECT_TRUE(f.members[0].is_string);
    EXPECT_EQ(f.members[0].str, "hello");
    EXPECT_EQ(f.members[0].num, 0u);  // a string member's number is 0 here
    EXPECT_EQ(f.members[1].key, "n");
    EXPECT_FALSE(f.members[1].is_string);
    EXPECT_EQ(f.members[1].num, 5u);

    // The largest value that is accepted, far within 64 bits, so no accepted number can overflow.
    EXPECT_EQ(qv::flat_json_parse(R"({"n":999999999999999999})").members[0].num, 999999999999999999u);
    EXPECT_EQ(qv::flat_json_parse(R"({"n":007})").members[0].num, 7u);
}

TEST(FlatJson, RefusesEverythingElse) {
    // Any escape is refused, even a valid one, so a string's bytes are always exactly those in the
    // text. Repeated keys are refused whatever their values, which leaves no doubt about which one
    // counts.
    const std::vector<std::string> bad = {
        "",
        "[]",
        "{",
        R"({"t":"a\"b"})",
        R"({"t":"a\\b"})",
        R"({"t":"\u0041"})",
        "{\"t\":\"a\tb\"}",
        "{\"t\":\"a\nb\"}",
        R"({"n":-1})",
        R"({"n":+1})",
        R"({"n":1.5})",
        R"({"n":1e3})",
        R"({"b":true})",
        R"({"b":null})",
        R"({"o":{}})",
        R"({"a":[1]})",
        R"({"":1})",
        R"({"a":1,"a":2})",
        R"({"a":1,"a":"x"})",
        R"({"a":1,})",
        R"({,"a":1})",
        R"({"a":1 "b":2})",
        R"({"a" 1})",
        R"({a:1})",
        R"({"a":})",
        R"({"a":"x)",
        R"({"a":1)",
        R"({"a":1}x)",
        R"({"a":1}{})",
        R"({"n":1234567890123456789})",  // 19 digits
        members(25),
        "{\"" + std::string(514, 'k') + "\":1}",
        "{\"v\":\"" + std::string(514, 'v') + "\"}",
    };
    for (const std::string& text : bad) {
        // Cut to 80 characters, as some of these texts run to more than 500.
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_FALSE(qv::flat_json_parse(text).ok);
        EXPECT_FALSE(qv::small_json_parse(text).ok);
    }
}

TEST(FlatJson, Limits) {
    // 24 members pass; a comma after the 24th fails even before a 25th.
    EXPECT_TRUE(qv::flat_json_parse(members(24)).ok);
    EXPECT_TRUE(qv::small_json_parse(members(24)).ok);
    std::string trailing = members(24);
    // Puts the comma just before the closing brace.
    trailing.insert(trailing.size() - 1, ",");
    EXPECT_FALSE(qv::flat_json_parse(trailing).ok);
    EXPECT_FALSE(qv::small_json_parse(trailing).ok);
    SmallJson s = qv::small_json_parse(members(24));
    EXPECT_EQ(s.count, 24u);
    // The last member is found as well, so all 24 slots are usable.
    ASSERT_NE(s.find("k23"), nullptr);
    EXPECT_EQ(s.find("k23")->num, 23u);

    // Keys and string values hold at most 513 bytes.
    const std::string k513(513, 'k');
    SmallJson longest = qv::small_json_parse("{\"" + k513 + "\":\"" + std::string(513, 'v') + "\"}");
    ASSERT_TRUE(longest.ok);
    EXPECT_EQ(longest.slots[0].key, k513);
    EXPECT_EQ(longest.slots[0].str.size(), 513u);

    // Only flat_json_parse limits the text length.
    std::string padded = R"({"t":"x")" + std::string(1024, ' ') + "}";
    ASSERT_GT(padded.size(), 1024u);
    FlatJson big = qv::flat_json_parse(padded);
    EXPECT_FALSE(big.ok);
    // A refusal for length leaves no members behind.
    EXPECT_TRUE(big.members.empty());
    EXPECT_TRUE(qv::small_json_parse(padded).ok);
    // 8 + 1015 + 1 makes exactly 1024 bytes, the longest text accepted.
    std::string exact = R"({"t":"x")" + std::string(1024 - 9, ' ') + "}";
    ASSERT_EQ(exact.size(), 1024u);
    EXPECT_TRUE(qv::flat_json_parse(exact).ok);
}

// The handshake's hello with every member the Streaming PC may send.
TEST(FlatJson, ReadsTheHello) {
    const std::string hello = R"({"t":"hello","v":2,"nr":")" + nr + R"(","v3":1,"v4":1,"er":")" + er +
                              R"(","pairing":1})";
    SmallJson s = qv::small_json_parse(hello);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.count, 7u);
    ASSERT_NE(s.find("t"), nullptr);
    EXPECT_EQ(s.find("t")->str, "hello");
    // The opposite of flat_json_parse, which gives 0. Code reading a number should check is_string
    // first, as neither value signals an error by itself.
    EXPECT_EQ(s.find("t")->num, UINT64_MAX);  // string members read all ones here
    EXPECT_EQ(s.find("v")->num, 2u);
    EXPECT_FALSE(s.find("v")->is_string);
    EXPECT_EQ(s.find("nr")->str, nr);
    EXPECT_EQ(s.find("v4")->num, 1u);
    EXPECT_EQ(s.find("er")->str, er);
    EXPECT_EQ(s.find("missing"), nullptr);
    // Keys are compared with case, so "T" does not find "t".
    EXPECT_EQ(s.find("T"), nullptr);
    EXPECT_EQ(qv::flat_json_type(hello), "hello");

    // A hello with a nested member is not a flat object.
    EXPECT_FALSE(qv::small_json_parse(R"({"t":"hello","v":2,"caps":{"x":1}})").ok);
}

// The type is given only when the whole text parses and "t" is a string. A number, a missing or
// repeated "t", or a nested object elsewhere all give an empty string.
TEST(FlatJson, Type) {
    EXPECT_EQ(qv::flat_json_type(R"({"t":"auth2.ok","v3":1,"v4":1,"mac":")" + mac64 + "\"}"), "auth2.ok");
    EXPECT_EQ(qv::flat_json_type(R"({"n":1,"t":"p2.busy"})"), "p2.busy");
    EXPECT_EQ(qv::flat_json_type(R"({"t":5})"), "");
    EXPECT_EQ(qv::flat_json_type(R"({"x":"y"})"), "");
    EXPECT_EQ(qv::flat_json_type(R"({"t":"a","t":"b"})"), "");
    EXPECT_EQ(qv::flat_json_type(R"({"t":"status","o":{}})"), "");
}

// A reply counts only if it has exactly two members, the expected type and a "mac" of 64 lowercase
// hex digits, which are decoded into the array.
TEST(FlatJson, MacReply) {
    std::array<std::uint8_t, 32> mac{};
    ASSERT_TRUE(qv::flat_json_is_mac_reply(R"({"t":"x.ok","mac":")" + mac64 + "\"}", "x.ok", mac));
    for (std::size_t i = 0; i < mac.size(); ++i) EXPECT_EQ(mac[i], i);
    // Member order does not matter.
    EXPECT_TRUE(qv::flat_json_is_mac_reply(R"({"mac":")" + mac64 + R"(","t":"x.ok"})", "x.ok", mac));

    std::string upper = mac64;
    // The last digit changes from 'f' to 'F', the same value in hex, so only its case can cause
    // the refusal.
    upper[63] = 'F';
    // The code is also tried one digit short, one too long and with a non-hex digit. Then come an
    // extra member, another type, a wrong or missing "mac" and an unclosed object.
    const std::vector<std::string> refused = {
        R"({"t":"x.ok","mac":")" + upper + "\"}",
        R"({"t":"x.ok","mac":")" + mac64.substr(1) + "\"}",
        R"({"t":"x.ok","mac":")" + mac64 + "0\"}",
        R"({"t":"x.ok","mac":")" + mac64.substr(1) + "g\"}",
        R"({"t":"x.ok","mac":")" + mac64 + R"(","v":1})",
        R"({"t":"y.ok","mac":")" + mac64 + "\"}",
        R"({"t":"x.ok","n":1})",
        R"({"t":"x.ok","mac":5})",
        R"({"t":"x.ok"})",
        R"({"t":"x.ok","mac":")" + mac64 + "\"",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(qv::flat_json_is_mac_reply(text, "x.ok", mac));
    }
}

}  // namespace
