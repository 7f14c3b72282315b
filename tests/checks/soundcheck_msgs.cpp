/*
 * Checks the sound check's message texts in both directions: the requests byte for byte, and the
 * parsers for health and clip answers against tables of good and bad input. The answers have one
 * exact form, so a stray space, a leading zero or an extra member makes them invalid. A clip
 * answer is judged together with the request it replies to, since the allowed states, the clip id
 * and the part number depend on that request.
 */
#include "checks/soundcheck_msgs.h"

#include <gtest/gtest.h>

namespace {

using namespace qvsoundplay;

const std::string clip_id = "0123456789abcdef";

// Takes the part as text, so a case can write a form such as "03" that a number could not produce.
std::string part_answer(unsigned track, std::string_view part, std::string pcm, std::string_view state = "chunk") {
    return std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + clip_id + "\",\"state\":\"" +
           std::string(state) + "\",\"track\":" + std::to_string(track) + ",\"part\":" + std::string(part) +
           ",\"pcm\":\"" + pcm + "\"}";
}

TEST(SoundcheckMessages, RequestBytes) {
    EXPECT_EQ(health_request_text(), "{\"t\":\"edit.soundcheck.health\",\"v\":1}");
    EXPECT_EQ(health_request_text().size(), 36u);
    EXPECT_EQ(clip_request_text({ClipDo::start, clip_id, 0}),
              "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789abcdef\",\"do\":\"start\"}");
    // The 4 must not appear in the text: only a get writes its part number.
    EXPECT_EQ(clip_request_text({ClipDo::poll, clip_id, 4}),
              "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789abcdef\",\"do\":\"poll\"}");
    EXPECT_EQ(clip_request_text({ClipDo::cancel, clip_id, 0}),
              "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789abcdef\",\"do\":\"cancel\"}");
    EXPECT_EQ(clip_request_text({ClipDo::get, clip_id, 31}),
              "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"0123456789abcdef\",\"do\":\"get\",\"part\":31}");
}

TEST(SoundcheckMessages, HealthAnswers) {
    struct Case {
        const char* answer;
        bool ok;
        bool not_allowed;
        Lease lease;
    };
    // The limits of the numbers: 18446744073709551615, the largest 64-bit value, is accepted, and
    // one more is refused instead of wrapping to 0. Output and media may be 0 but grant may not.
    // An answer with an error or code member counts as not allowed, whatever that member says.
    const Case cases[] = {
        {R"({"t":"edit.soundcheck.health","v":1,"output":7,"grant":3,"media":1})", true, false, {7, 3, 1}},
        {R"({"t":"edit.soundcheck.health","v":1,"output":0,"grant":18446744073709551615,"media":0})", true, false,
         {0, 18446744073709551615ull, 0}},
        {R"({"t":"edit.soundcheck.health","v":1,"output":7,"grant":0,"media":1})", false, false, {}},
        {R"({"t":"edit.soundcheck.health","v":1,"output":07,"grant":3,"media":1})", false, false, {}},
        {R"({"t":"edit.soundcheck.health","v":1,"output":7,"grant":3,"media":18446744073709551616})", false, false,
         {}},
        {R"({"t":"edit.soundcheck.health","v":1,"output":7, "grant":3,"media":1})", false, false, {}},
        {R"({"t":"edit.soundcheck.health","v":1,"output":7,"grant":3,"media":1} )", false, false, {}},
        {R"({"t":"edit.soundcheck.health","v":1,"error":"not_allowed"})", false, true, {}},
        {R"({"t":"edit.soundcheck.health","v":1,"code":"output"})", false, true, {}},
        {"", false, false, {}},
    };
    for (const Case& c : cases) {
        // Starts from values no good case expects, so a parser that leaves a field or the flag
        // unwritten is noticed.
        Lease l{99, 99, 99};
        bool not_allowed = true;
        EXPECT_EQ(parse_health_answer(c.answer, l, not_allowed), c.ok) << c.answer;
        EXPECT_EQ(not_allowed, c.not_allowed) << c.answer;
        if (c.ok) {
            EXPECT_EQ(l.output, c.lease.output);
            EXPECT_EQ(l.grant, c.lease.grant);
            EXPECT_EQ(l.media, c.lease.media);
        }
    }
}

TEST(SoundcheckMessages, ClipAnswers) {
    // The base64 length of one 30000-byte part: 30000 / 3 * 4.
    const std::string pcm(40000, 'A');
    const ClipReq get3{ClipDo::get, clip_id, 3};
    const ClipReq poll{ClipDo::poll, clip_id, 0};
    auto clip_answer = [](std::string_view state, std::string_view track_and_rest) {
        return std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + clip_id + "\",\"state\":\"" +
               std::string(state) + "\",\"track\":" + std::string(track_and_rest);
    };
    struct Case {
        std::string answer;
        ClipReq req;
        bool ok;
    };
    std::string with_pad = pcm;
    // Keeps the length at 40000 but would decode to 29999 bytes, so checking the length alone is
    // not enough.
    with_pad[39999] = '=';
    // Each request allows its own states: "chunk" for a get, "capturing" for a start, "discarded"
    // for a cancel, and "capturing", "delivered" or "ready" for a poll. Tracks 0 and 7 are refused
    // while 1 and 6 pass, and the last case differs from the request only in the clip id's final
    // character.
    const Case cases[] = {
        {part_answer(2, "3", pcm), get3, true},
        {part_answer(2, "3", pcm.substr(1)), get3, false},
        {part_answer(2, "3", pcm + "A"), get3, false},
        {part_answer(2, "3", with_pad), get3, false},
        {part_answer(2, "4", pcm), get3, false},
        {part_answer(2, "03", pcm), get3, false},
        {part_answer(7, "3", pcm), get3, false},
        {part_answer(2, "3", pcm, "ready"), get3, false},
        {clip_answer("ready", "2}"), poll, true},
        {clip_answer("delivered", "6}"), poll, true},
        {clip_answer("capturing", "1}"), poll, true},
        {clip_answer("discarded", "1}"), poll, false},
        {clip_answer("capturing", "1}"), ClipReq{ClipDo::start, clip_id, 0}, true},
        {clip_answer("ready", "1}"), ClipReq{ClipDo::start, clip_id, 0}, false},
        {clip_answer("discarded", "1}"), ClipReq{ClipDo::cancel, clip_id, 0}, true},
        {clip_answer("ready", "0}"), poll, false},
        {clip_answer("ready", "2 }"), poll, false},
        {clip_answer("ready", "2,\"x\":1}"), poll, false},
        {clip_answer("readyready", "2}"), poll, false},
        {clip_answer("ready", "2}"), ClipReq{ClipDo::poll, "0123456789abcdee", 0}, false},
    };
    // Shows only the first 120 characters on a failure, as a chunk answer is over 40000 long.
    for (const Case& c : cases) EXPECT_EQ(check_clip_reply(c.answer, c.req), c.ok) << c.answer.substr(0, 120);

    unsigned track = 0;
    std::string_view state;
    // Kept in a named string because state is a view that may point into it.
    const std::string delivered = clip_answer("delivered", "5}");
    ASSERT_TRUE(check_clip_reply(delivered, poll, &track, &state));
    EXPECT_EQ(track, 5u);
    EXPECT_EQ(state, "delivered");
    // Longer than any answer may be.
    EXPECT_FALSE(check_clip_reply(part_answer(2, "3", pcm) + std::string(300, ' '), get3));
}

}  // namespace
