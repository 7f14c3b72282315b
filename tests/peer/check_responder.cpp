// The Streaming-PC stand-in's check family: its answers, and the transport
// reading it measures from the media stand-in's live state.
#include "peer/check_responder.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "peer/media/live_state.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvpeer;

std::string live(std::uint64_t at, std::uint64_t frames, std::uint64_t counter_ms, std::uint64_t gaps,
                 std::vector<LiveTrack> audio = {{0x101, "", -20}}, bool counted = true) {
    LiveState s;
    s.at_ms = at;
    s.conn = 1;
    s.video_frames = frames;
    s.frame_ms = at;
    s.counter = frames && counted ? 100 : -1;
    s.counter_ms = counter_ms;
    s.cc_gaps = gaps;
    s.audio = std::move(audio);
    return live_state_json(s);
}

TEST(CheckResponder, Transport) {
    // started and gaps are the time and the gap count at the start of the check. In the second
    // case 16000 - 5000 gives the window of 11000 ms and 4 - 1 gives 3 missing; its counter time
    // of 4000 lies 12000 ms back, hence "frozen". The first case has a window of only 6000 ms, so
    // its link is still pending. In the fourth the state is 5001 ms old and counts as absent, so
    // even its audio track is left out.
    struct Case {
        std::string live;
        std::uint64_t now, started, gaps;
        const char* want;
    } cases[] = {
        {live(10000, 300, 9900, 4), 11000, 5000, 1,
         R"({"picture":"receiving","audio":[{"kind":"main","state":"signal"}],"link":{"state":"pending"}})"},
        {live(15500, 300, 7000 - 3000, 4, {{0x101, "", -20}, {0x102, "Mic", -70}, {0x103, "Discord", -30}}), 16000, 5000, 1,
         R"({"picture":"frozen","audio":[{"kind":"main","state":"signal"},{"kind":"mic","state":"quiet"},{"kind":"app","state":"signal","wire_app":"Discord"}],"link":{"state":"measured","missing":3,"late":0,"window_ms":11000}})"},
        {live(10000, 0, 0, 0, {}), 11000, 0, 0, R"({"picture":"waiting","audio":[],"link":{"state":"measured","missing":0,"late":0,"window_ms":11000}})"},
        {live(10000, 300, 9900, 4), 15001, 0, 0, R"({"picture":"waiting","audio":[],"link":{"state":"pending"}})"},
        {"", 5, 0, 0, R"({"picture":"waiting","audio":[],"link":{"state":"pending"}})"},
        // No counter in the pictures: they move while they keep coming.
        {live(10000, 300, 0, 0, {}, false), 11000, 9000, 0, R"({"picture":"receiving","audio":[],"link":{"state":"pending"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(transport_json(c.live, c.now, c.started, c.gaps), c.want) << c.live;
}

TEST(CheckResponder, StreamConversation) {
    qvtest::TempDir dir;
    CheckKnobs k = default_check_knobs();
    k.live_file = (dir.path / "live.json").string();
    std::uint64_t now = 100000;
    // The clock captures now by reference, so the test moves time by changing the variable.
    CheckResponder c(k, [&] { return now; });
    EXPECT_EQ(*c.answer(R"({"t":"check.prepare"})"), R"({"t":"check.result","code":11})") << "no stream yet";
    // Two gaps exist before the check starts; they must not count as missing later.
    qvtest::put(k.live_file, live(now, 10, now, 2));
    const qv::JsonValue p = qv::json_parse(*c.answer(R"({"t":"check.prepare"})"));
    ASSERT_EQ(p.get("code").text, "1");
    const std::string ctx = p.get("context").text, feed = p.get("feed").text;
    EXPECT_EQ(*c.answer(R"({"t":"check.sample","id":7})"), R"({"t":"check.result","code":16})");
    // A context that does not match the prepared one is refused with 0. The prepared pair stays
    // usable, as the next start shows.
    EXPECT_EQ(*c.answer(R"({"t":"check.start","id":7,"kind":"stream","context":1,"feed":)" + feed + "}"),
              R"({"t":"check.result","code":0})");
    EXPECT_EQ(*c.answer(R"({"t":"check.start","id":7,"kind":"stream","context":)" + ctx + ",\"feed\":" + feed + "}"),
              R"({"t":"check.result","code":1})");
    // One millisecond short of 20 seconds the render part is still pending, while the link is
    // already measured: 5 gaps now less the 2 from before give 3 missing.
    now += 19999;
    qvtest::put(k.live_file, live(now, 1200, now, 5));
    qv::JsonValue s = qv::json_parse(*c.answer(R"({"t":"check.sample","id":7})"));
    EXPECT_EQ(s.get("inventory").get("render").get("state").str(), "pending");
    EXPECT_EQ(s.get("transport").get("link").get("missing").text, "3");
    EXPECT_EQ(s.get("transport").get("picture").str(), "receiving");
    // The state file is left as it was; the clock alone takes the render part over its limit at
    // 20000 ms.
    now += 1;
    s = qv::json_parse(*c.answer(R"({"t":"check.sample","id":7})"));
    EXPECT_EQ(s.get("inventory").get("render").get("state").str(), "measured");
    // A running check blocks another prepare with 13. After the cancel, a sample gets the same 16
    // as one sent before any start.
    EXPECT_EQ(*c.answer(R"({"t":"check.prepare"})"), R"({"t":"check.result","code":13})");
    EXPECT_EQ(*c.answer(R"({"t":"check.cancel","id":7})"), R"({"t":"check.result","code":15})");
    EXPECT_EQ(*c.answer(R"({"t":"check.sample","id":7})"), R"({"t":"check.result","code":16})");
}

TEST(CheckResponder, MusicStepsAndKnobs) {
    CheckKnobs k = default_check_knobs();
    // A code set for a message type replaces its normal answer: this start carries a valid context
    // and feed and still gets 5. A silent type gets no answer at all, so the result is an empty
    // optional.
    k.code["check.start"] = 5;
    k.silent.insert("check.cancel");
    CheckResponder c(k, [] { return std::uint64_t{1}; });
    const qv::JsonValue p = qv::json_parse(*c.answer(R"({"t":"check.prepare"})"));
    EXPECT_EQ(*c.answer(R"({"t":"check.start","id":9,"kind":"music","local_music":true,"context":)" + p.get("context").text +
                        ",\"feed\":" + p.get("feed").text + "}"),
              R"({"t":"check.result","code":5})");
    EXPECT_FALSE(c.answer(R"({"t":"check.cancel","id":9})").has_value());

    CheckResponder m(default_check_knobs(), [] { return std::uint64_t{1}; });
    const qv::JsonValue q = qv::json_parse(*m.answer(R"({"t":"check.prepare"})"));
    // The text starts with a comma so that it can follow other members. The literal below already
    // ends in the context key, so substr(11) drops the 11 characters of ,"context": and keeps the
    // value.
    const std::string members = ",\"context\":" + q.get("context").text + ",\"feed\":" + q.get("feed").text + "}";
    EXPECT_EQ(*m.answer(R"({"t":"check.start","id":9,"kind":"music","context":)" + members.substr(11)),
              R"({"t":"check.result","code":0})") << "local_music is required";
    EXPECT_EQ(*m.answer(R"({"t":"check.start","id":9,"kind":"music","local_music":true)" + members),
              R"({"t":"check.result","code":1})");
    // The first digit of the music text is the step and selects the entry of the music knob that
    // comes back. Both sides go through the parser and dump, so spacing in the knob's text does
    // not matter.
    for (int step = 0; step <= 4; ++step) {
        const qv::JsonValue r = qv::json_parse(
            *m.answer(R"({"t":"check.sample","id":9,"music":")" + std::to_string(step) + R"(000000010000000100000001"})"));
        EXPECT_EQ(r.get("music").dump(), qv::json_parse(default_check_knobs().music[step]).dump());
    }
    EXPECT_EQ(*m.answer(R"({"t":"check.sample","id":9,"music":"0"})"), R"({"t":"check.result","code":16})")
        << "the last sample ended the check";
}

}  // namespace
