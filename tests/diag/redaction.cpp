// The redaction rule sets: their order, the report line pass, the support
// pass's literal secrets, the privacy check, and long single lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/redaction.h"

namespace {

using namespace qvdiag;

struct Row {
    std::string in, out;
};

TEST(Redaction, BaseRulesInOrder) {
    const std::vector<Row> rows = {
        {"code: 1 2 3 4 5 6", "code: <redacted> 2 3 4 5 6"},  // key/value before six digits
        {"at 1 2 3 4 5 6 now", "at <code redacted> now"},
        {"srt://h:9000?streamid=x y", "srt://h:9000?<redacted> y"},
        {"password=hunter2&x=1", "password=<redacted>&x=1"},
        {"Authorization: Bearer abc", "Authorization: <redacted> abc"},
        {std::string(32, 'a'), "<hex redacted>"},
        {std::string(31, 'f'), std::string(31, 'f')},
        {"ip 192.168.1.20 x", "ip <lan-ip> x"},
        {"100.100.1.2", "<tailscale-ip>"},
        {"127.0.0.1", "<loopback>"},
        {"203.0.113.5", "<ip>"},
        {"172.15.0.1 172.16.0.1", "<ip> <lan-ip>"},
        {"169.254.1.1", "<link-local-ip>"},
        {"fe80:0:0:0:1:2:3:4%eth0", "<ipv6>"},
        {"addr ::1", "addr <ipv6>"},
        {R"(C:\Users\bob\AppData\x.log)", R"(C:\Users\<user>\AppData\x.log)"},
        {"/home/bob/.config/q.log", "/home/<user>/.config/q.log"},
        {R"({"host":"studio"})", R"({"host":"<name>"})"},
        {R"(capturing window "My Game")", R"(capturing window "<title removed>")"},
        {R"("title": "Secret Game")", R"("title": "<title removed>")"},
        {"win:Game:game.exe", "<title removed>:game.exe"},
    };
    for (const Row& r : rows) EXPECT_EQ(redact_text(r.in), r.out) << r.in;
}

TEST(Redaction, ReportLines) {
    // On top of the masks, this pass cuts a log path down to its file name and replaces whole
    // URLs, so the marks differ from the base rules. The longest line that survives is 4096 bytes;
    // one byte more and the whole line is replaced.
    const std::vector<Row> rows = {
        {" 1 2 3 4 5 6 \nnext", "<pairing code removed>\nnext"},
        {R"(C:\Users\bob\AppData\x.log)", "x.log"},
        {"/home/bob/.cache/q/x.log", "x.log"},
        {"see https://example.com/a?b", "see <web URL removed>"},
        {"to rtmp://live.example/app/key", "to <stream URL removed>"},
        {"mac 00:11:22:aa:bb:cc", "mac <mac removed>"},
        {"user_token = abc def", "user_token = <redacted>"},
        {std::string(4097, 'x'), "<overlong line removed>"},
        {std::string(4096, 'x'), std::string(4096, 'x')},
        {"caf\xe9\n", "caf\xc3\xa9\n"},  // Windows-1252 bytes come out as UTF-8
    };
    // The message keeps only 60 bytes of the input, or a failing length row would print some 4 KB.
    for (const Row& r : rows) EXPECT_EQ(redact_report_text(r.in), r.out) << r.in.substr(0, 60);
    EXPECT_EQ(json_quote_redacted("ip 10.0.0.1"), "\"ip <lan-ip>\"");
}

TEST(Redaction, SupportText) {
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = hex;
    // The digits are plain ASCII, so toupper never gets a negative value here.
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // The empty string and "redact" are there as traps. An empty secret matches at every position,
    // and "redact" is part of the mark itself, so replacing it would damage marks already written.
    const std::vector<std::string> secrets = {"", "redact", "s3cr3tvalue"};
    EXPECT_EQ(redact_support_text(secrets, "srt://h:9010/app/key and https://x.y/p?q=1 s3cr3tvalue"),
              "srt://h:9010/app/<redacted> and https://x.y/<redacted> <redacted>");
    // The secret is itself 64 hex digits, and the expected mark is the hex one, not the plain mark
    // a literal secret gets.
    EXPECT_EQ(redact_support_text({upper}, "k " + upper), "k <hex redacted>");

}

TEST(Redaction, ChunkEnds) {
    EXPECT_TRUE(redaction_chunk_ends("").empty());
    // Each value is the offset just past a chunk, and the last one equals the text's size. Empty
    // text has no chunks.
    EXPECT_EQ(redaction_chunk_ends("abc"), std::vector<std::size_t>{3});
    std::string t(20000, 'a');
    t[17000] = '\n';
    // The line feed at 17000 belongs to the chunk it ends, hence 17001.
    EXPECT_EQ(redaction_chunk_ends(t), (std::vector<std::size_t>{17001, 20000}));
    // With no line feed to cut at, even 150000 bytes stay one chunk, so a rule sees the line
    // whole.
    EXPECT_EQ(redaction_chunk_ends(std::string(150000, 'a')), std::vector<std::size_t>{150000});
}

// One line of 1 MiB through every entry point, in shapes that make a
// backtracking matcher rescan or recurse: runs that almost match a rule.
TEST(Redaction, OneMebibyteSingleLine) {
    const std::size_t mib = 1 << 20;
    // Appends whole units, so the result can pass 1 MiB by less than one unit: ten-byte units end
    // at 1048580 bytes.
    auto fill = [mib](std::string_view unit) {
        std::string s;
        while (s.size() < mib) s += unit;
        return s;
    };
    for (const std::string& line : {fill("a:"), fill("0123456789abcdef:"), fill("1 "), fill("C:\\Users\\x"),
                                     fill("\"x\\\""), fill("word ")}) {
        // No time limit is asserted. A matcher that recursed per character or rescanned the line
        // would show up as a crash or a stalled test.
        const std::string t = redact_text(line);
        EXPECT_FALSE(t.empty());
        EXPECT_EQ(redact_report_text(line), "<overlong line removed>");
        EXPECT_FALSE(redact_support_text({"zz"}, line).empty());
        EXPECT_EQ(json_quote_redacted(line), "\"<overlong line removed>\"");
    }
    // A hex run of any length is one mark.
    EXPECT_EQ(redact_text(fill("ab")), "<hex redacted>");
    EXPECT_EQ(redact_support_text({}, "x " + fill("ab")), "x <hex redacted>");
}

TEST(Redaction, PrivacyCheck) {
    const std::string kid = "KeyId42";
    std::string wide;
    // A zero byte after each ASCII letter gives its UTF-16LE form. The braces append both
    // characters, whereas the literal "\0" would append nothing.
    for (char c : kid) wide += {c, '\0'};
    EXPECT_TRUE(privacy_check({}, {{"a", "anything"}}));
    EXPECT_TRUE(privacy_check({kid}, {{"a", "clean"}}));
    // The leading "x" puts the wide text at an odd offset, so a search that steps two bytes at a
    // time from the start would miss it.
    EXPECT_FALSE(privacy_check({kid}, {{"a", "x" + wide}}));
    // The data is empty here: the secret stands only in the entry's name, which has to be searched
    // too.
    EXPECT_FALSE(privacy_check({"ABCDEF"}, {{"live/ABCDEF.txt", ""}}));
}

TEST(Redaction, Utf8AndCodePages) {
    EXPECT_TRUE(valid_utf8("caf\xc3\xa9"));
    EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(valid_utf8("\xe2\x82"));          // cut
    EXPECT_EQ(ansi_to_utf8("\x80", 1252), "\xe2\x82\xac");
    // Byte 0x80 above is the euro sign in code page 1252. For 1251 the high byte is not mapped and
    // becomes U+FFFD, while the ASCII letter passes.
    EXPECT_EQ(ansi_to_utf8("a\xe9", 1251), "a\xef\xbf\xbd");
}

}  // namespace
