// The RE2 rules against the first std::regex form on a corpus of log-like
// lines made from the tokens the rules care about, mixed with their near
// misses, white space of every kind and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diag/redaction.h"
#include "diag/regex_rule.h"
#include "tests/diag/support/redaction_reference.h"

namespace {

// Built once, on the first call, and shared by reference. make_line picks by index modulo the
// size, so adding, removing or moving a token changes the whole random corpus.
const std::vector<std::string>& tokens() {
    static const std::vector<std::string> t = {
        "srt://10.0.0.2:9000?streamid=abc&passphrase=x", "rtmp://live.example.com/app/sk_123", "rtmps://a.b/c",
        "rist://h:1", "udp://239.0.0.1:1234?pkt_size=1316", "https://example.com/a/b?c=d", "http://x.y",
        "HTTPS://Host/Path", "ftp://u@h/p?q", "password=hunter2", "PassWord: 'x y'", "token\t=\t\"abc\"",
        "\"api_key\": \"v\\\"q\"", "user_token = abc def", "X-QV-Token: abcdef", "authorization:Bearer z", "key=",
        "lk=1&kid=2", "mac=00:11", "code:123456", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcde",
        "DEADBEEFdeadbeefDEADBEEFdeadbeef00", "1 2 3 4 5 6", " 1\t2 3 4 5 6 ", "7 8 9 0 1 2 3", "a1 2 3 4 5 6",
        "capturing window \"My Game\" ok", "window not found: \"x\"", "target is back \"", "192.168.1.20",
        "100.100.1.2", "127.0.0.1", "203.0.113.5", "172.15.0.1", "172.16.0.1", "169.254.1.1", "256.1.1.1",
        "1.2.3.4.5", "01.02.003.4", "fe80:0:0:0:1:2:3:4%eth0", "2001:db8::1", "::1", "::", "a::b%wlan0",
        "1:2:3:4:5", "C:\\Users\\bob\\AppData\\x.log", "c:/users/Bob Smith/x", "D:\\\\Users\\\\al\\\"q",
        "C:\\Users\\" + std::string(110, 'n') + "\\f", "/home/bob/.config/q.log", "/home/al", "\"host\":\"studio\"",
        "name='x y'", "pc = box1,", "'computer':\"a\\\\b\"", "rx_name=Rx", "home_name: \"H\"", "user=me",
        "\"title\": \"Secret Game\"", "'window':\"w\"", "\"game_window\" : \"a:b:game.exe\"",
        "\"Win:Title:game.exe\"", "win:Game:game.exe", "x:y:z.exe", "<a:b:c.exe", "00:11:22:aa:bb:cc",
        "00-11-22-AA-BB-CC", "0:11:22:aa:bb:cc", "caf\xe9", "\xc3\xa9t\xc3\xa9", "\x80\x9f", "\"", "'", ":", "=", "?",
        "&", ",", "}", "<", ">", "\\", "/", "\r", "\v", "\f", "\t", "  ", "x", "word", "_w_", "é", "KEY", "Code",
        "peer", "srt://h/app/key\"", "srt://h/onlypath", "rtmp://h/p/<q", "http://h?x", "tcp://1.2.3.4:5?a",
    };
    return t;
}

// A line of random tokens, joined by nothing, a space or a separator.
std::string make_line(std::uint64_t& s) {
    // A linear congruential generator that wraps modulo 2^64. It returns the top 31 bits because
    // the low bits of such a generator repeat after short periods. The state is the caller's, so
    // the sequence runs on from one line to the next.
    auto next = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(s >> 33);
    };
    // The space is listed twice to make it twice as likely. The modulus 10 used below has to match
    // the length of this array.
    static const char* joins[] = {"", " ", " ", "\t", ",", "=", ": ", "\"", "/", "\\"};
    std::string line;
    const std::uint32_t n = 1 + next() % 12;
    for (std::uint32_t i = 0; i < n; ++i) {
        line += tokens()[next() % tokens().size()];
        // A join follows the last token as well, so a line can end in an open quote, a separator
        // or a backslash.
        line += joins[next() % 10];
    }
    return line;
}

TEST(RedactionDifferential, SameAsTheStandardMatcherOnACorpus) {
    // The seed is fixed, so each run builds the same corpus and a failure can be repeated.
    std::uint64_t seed = 12345;
    std::size_t differences = 0;
    for (int doc = 0; doc < 400; ++doc) {
        std::string text;
        const int lines = 1 + doc % 9;
        for (int i = 0; i < lines; ++i) text += make_line(seed) + (i % 4 == 3 ? "\r\n" : "\n");
        // Only the line feed is removed. Document 3 has four lines and the fourth ends in CRLF, so
        // its text ends in a lone carriage return.
        if (doc % 3 == 0) text.pop_back();  // last line without a line feed
        const std::vector<std::string> secrets = {"hunter2", "DEADBEEF"};
        EXPECT_EQ(qvdiag::redact_text(text), qvdiag_ref::redact_text(text)) << text;
        EXPECT_EQ(qvdiag::redact_report_text(text), qvdiag_ref::redact_report_text(text)) << text;
        EXPECT_EQ(qvdiag::redact_support_text(secrets, text), qvdiag_ref::redact_support_text(secrets, text)) << text;
        // HasFailure stays true once an expectation has failed, so the count rises with every
        // document from then on. The loop ends five documents after the first mismatch, which
        // keeps the output short.
        if (::testing::Test::HasFailure() && ++differences > 5) break;
    }
}

// Every token alone: each rule's own match, with nothing around it.
TEST(RedactionDifferential, EachTokenAlone) {
    for (const std::string& t : tokens()) {
        EXPECT_EQ(qvdiag::redact_text(t), qvdiag_ref::redact_text(t)) << t;
        EXPECT_EQ(qvdiag::redact_report_text(t), qvdiag_ref::redact_report_text(t)) << t;
        // No secrets are passed, so the literal pass has nothing to replace and a difference comes
        // from the rules.
        EXPECT_EQ(qvdiag::redact_support_text({}, t), qvdiag_ref::redact_support_text({}, t)) << t;
    }
}

TEST(RedactionDifferential, Translation) {
    struct Row {
        const char* ecma;
        const char* re2;
    };
    // RE2's \s leaves out the vertical tab and its dot stops only at a line feed, while
    // ECMAScript's dot also stops at a carriage return, so both are spelled out as classes. Inside
    // brackets \s adds its members without nesting a class. An escaped dot or one in brackets
    // stays literal, but the dot after an escaped backslash is a wildcard. A ] straight after [
    // does not close the class.
    const Row rows[] = {
        {R"(a\sb)", R"(a[\t\n\v\f\r ]b)"},
        {R"([^\s"])", R"([^\t\n\v\f\r "])"},
        {R"(\S+)", R"([^\t\n\v\f\r ]+)"},
        {R"(x.*)", R"(x[^\n\r]*)"},
        {R"(\.[.]\\.)", R"(\.[.]\\[^\n\r])"},
        {R"([]a.])", R"([]a.])"},
    };
    for (const Row& r : rows) EXPECT_EQ(qvdiag::ecmascript_to_re2(r.ecma), r.re2) << r.ecma;
    // RE2 has no lookahead, so such a pattern must be refused and not translated into something
    // that matches differently.
    EXPECT_THROW(qvdiag::ecmascript_to_re2("a(?=b)"), std::invalid_argument);
}

}  // namespace
