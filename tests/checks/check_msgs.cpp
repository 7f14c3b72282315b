/*
 * Fixes the exact wire text of the check requests and the way replies and failures are read back.
 * Requests are compared byte by byte, replies go through both the music and the stream parser, and
 * outcome numbers are mapped to short keys and from there to the sentence a user sees. The
 * functions are called directly with plain values, so there is no connection, shared state or
 * order between the tests.
 */
#include "checks/check_msgs.h"

#include <gtest/gtest.h>

namespace {

using namespace qvchecks;

qvmcrun::Evidence evidence(std::uint32_t changes, std::uint32_t app, bool browser) {
    qvmcrun::Evidence e;
    e.output_changes = changes;
    e.music_app = app;
    e.browser = browser ? 1 : 0;
    return e;
}

// Member order and spacing count as well as values, since whole strings are compared. Only the
// music start carries local_music.
TEST(CheckMessages, RequestBytes) {
    EXPECT_EQ(check_prepare_text(), "{\"t\":\"check.prepare\"}");
    EXPECT_EQ(check_prepare_text().size(), 21u);
    EXPECT_EQ(check_start_music_text(1700000000u, 5, 7),
              "{\"t\":\"check.start\",\"id\":1700000000,\"kind\":\"music\",\"local_music\":true,\"context\":5,\"feed\":7}");
    EXPECT_EQ(check_start_stream_text(1700000000u, 5, 7),
              "{\"t\":\"check.start\",\"id\":1700000000,\"kind\":\"stream\",\"context\":5,\"feed\":7}");
    // The largest 32-bit id and 64-bit context must come out digit for digit; passing the context
    // through a double would round it.
    EXPECT_EQ(check_start_stream_text(4294967295u, 18446744073709551615ull, 0),
              "{\"t\":\"check.start\",\"id\":4294967295,\"kind\":\"stream\",\"context\":18446744073709551615,\"feed\":0}");
    EXPECT_EQ(check_sample_stream_text(9), "{\"t\":\"check.sample\",\"id\":9}");
    EXPECT_EQ(check_cancel_text(9), "{\"t\":\"check.cancel\",\"id\":9}");
    EXPECT_EQ(check_sample_music_text(9, 2, evidence(0, 7, false), false),
              "{\"t\":\"check.sample\",\"id\":9,\"music\":\"2000000010000000700000001\"}");
}

// The value is the step in decimal followed by three words of eight hex digits: output changes,
// music app and flags. A zero in either of the first two is sent as 1, so evidence(0, 7, false) at
// step 2 reads 2, 00000001, 00000007, 00000001. A step of -1 keeps its sign and makes the text one
// character longer.
TEST(CheckMessages, MusicValueWords) {
    struct Case {
        int step;
        qvmcrun::Evidence ev;
        bool flag;
        const char* want;
    };
    // In the last word bit 1 is set in every row, the flag argument adds 4 and a browser adds 8:
    // both together give d, the flag alone 5, a browser alone 9.
    const Case cases[] = {
        {2, evidence(0, 7, false), false, "2000000010000000700000001"},
        {2, evidence(0, 7, true), true, "200000001000000070000000d"},
        {2, evidence(0, 7, false), true, "2000000010000000700000005"},
        {0, evidence(3, 0, true), false, "0000000030000000100000009"},
        {4, evidence(0xabcdef12u, 0xffffffffu, false), false, "4abcdef12ffffffff00000001"},
        {-1, evidence(1, 1, false), false, "-1000000010000000100000001"},
    };
    for (const Case& c : cases) EXPECT_EQ(music_sample_value(c.step, c.ev, c.flag), c.want) << c.want;
}

// A reply counts only if it is a complete JSON object with the exact type and one code written as
// a plain, non-negative integer; 1.0, 1e0 and a repeated code all fail. A refused reply leaves
// code at -1 and both numbers at 0. Context and feed are treated more mildly: a wrong type such as
// "x" or 2.5 reads as 0 and the reply stays valid.
TEST(CheckMessages, ResultParsing) {
    struct Case {
        const char* reply;
        bool valid;
        int code;
        std::uint64_t context;
        std::uint64_t feed;
    };
    const Case cases[] = {
        {R"({"t":"check.result","code":1.0})", false, -1, 0, 0},
        {R"({"t":"check.result","code":-1})", false, -1, 0, 0},
        {R"({"t":"check.result","code":1e0})", false, -1, 0, 0},
        {R"({"t":"check.result","code":"1"})", false, -1, 0, 0},
        {R"({"t":"check.result"})", false, -1, 0, 0},
        {R"({"t":"check.answer","code":1})", false, -1, 0, 0},
        {R"({"t":"check.result ","code":1})", false, -1, 0, 0},
        {R"({"t":"check.result","code":1,"code":2})", false, -1, 0, 0},
        {R"({"t":"check.result","code":1,"context":3)", false, -1, 0, 0},
        {R"(["check.result",1])", false, -1, 0, 0},
        {"", false, -1, 0, 0},
        {R"({"t":"check.result","code":1})", true, 1, 0, 0},
        {R"({"t":"check.result","code":13,"context":"x","feed":9})", true, 13, 0, 9},
        {R"({"t":"check.result","code":1,"context":18446744073709551615,"feed":2.5})", true, 1,
         18446744073709551615ull, 0},
    };
    for (const Case& c : cases) {
        MusicCheckResult m = parse_music_result(c.reply);
        EXPECT_EQ(m.valid, c.valid) << c.reply;
        EXPECT_EQ(m.code, c.code) << c.reply;
        EXPECT_EQ(m.context, c.context) << c.reply;
        EXPECT_EQ(m.feed, c.feed) << c.reply;
        // The same rows go through the stream parser, so the two must agree on these four fields.
        StreamCheckResult s = parse_stream_result(c.reply);
        EXPECT_EQ(s.valid, c.valid) << c.reply;
        EXPECT_EQ(s.code, c.code) << c.reply;
        EXPECT_EQ(s.context, c.context) << c.reply;
        EXPECT_EQ(s.feed, c.feed) << c.reply;
    }
}

TEST(CheckMessages, ResultMembers) {
    MusicCheckResult m = parse_music_result(R"({"t":"check.result","code":1,"music":{"level":-20}})");
    ASSERT_TRUE(m.valid);
    EXPECT_EQ(m.music.dump(), "{\"level\":-20}");
    EXPECT_TRUE(parse_music_result(R"({"t":"check.result","code":1})").music.is_null());

    // An inventory that is not an object, here an array, is treated as absent without making the
    // reply invalid.
    StreamCheckResult s = parse_stream_result(R"({"t":"check.result","code":1,"inventory":[]})");
    ASSERT_TRUE(s.valid);
    EXPECT_FALSE(s.has_inventory);
    s = parse_stream_result(R"({"t":"check.result","code":1,"inventory":{"a":1},"transport":{}})");
    ASSERT_TRUE(s.valid);
    EXPECT_TRUE(s.has_inventory);
    // The whole reply is kept in its original member order, so members without a field of their
    // own, such as transport, can still be read.
    EXPECT_EQ(s.document.dump(), R"({"t":"check.result","code":1,"inventory":{"a":1},"transport":{}})");
}

// A missing pairing outranks the outcome: -6 gives pairing when unpaired and older when paired. In
// the paired rows, 0 and 2 both mean that the link is down.
TEST(CheckMessages, FailureKeys) {
    struct Case {
        int outcome;
        bool paired;
        const char* key;
    };
    const Case cases[] = {
        {-6, false, "pairing"}, {0, false, "pairing"}, {-6, true, "older"},    {-3, true, "older"},
        {-1, true, "older"},    {-4, true, "local_pin"}, {-7, true, "local_off"}, {-5, true, "pairing"},
        {-2, true, "pairing"},  {0, true, "link_down"},  {2, true, "link_down"},
    };
    for (const Case& c : cases) EXPECT_EQ(link_failure_key(c.outcome, c.paired), c.key) << c.outcome;

    EXPECT_EQ(result_failure_key(9, false), "pairing");
    EXPECT_EQ(result_failure_key(11, true), "no_feed");
    EXPECT_EQ(result_failure_key(16, true), "older");
    // Code 16 means a version mismatch only when the second argument is true; otherwise it has no
    // key, just like code 5.
    EXPECT_EQ(result_failure_key(16, false), "");
    EXPECT_EQ(result_failure_key(5, true), "");

    EXPECT_EQ(link_failure_text("pairing"),
              "Your Streaming PC refused the link between your PCs. Get a new pairing code and connect again.");
    EXPECT_EQ(link_failure_text("local_pin"),
              "Quorvane could not save a link setting in its data folder on this PC, so it did not connect. Make "
              "sure that folder isn't full or read-only, restart Quorvane on this PC, then try again.");
    EXPECT_EQ(link_failure_text("local_off"),
              "The newer link is turned off on this PC, but your pairing needs it, so Quorvane did not connect. "
              "Turn it back on (LinkV4) and try again.");
    EXPECT_EQ(link_failure_text("older"),
              "Your Streaming PC is on a different Quorvane version. Install the same Quorvane version on both "
              "PCs, then try again.");
    // Keys without a sentence of their own, the empty one included, fall back to the advice about
    // reaching the other PC.
    for (const char* key : {"link_down", "no_answer", ""})
        EXPECT_EQ(link_failure_text(key),
                  "Can't reach your Streaming PC. Open OBS there with Quorvane running and check both PCs are on the "
                  "same network.");
}

}  // namespace
