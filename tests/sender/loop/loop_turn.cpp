// The decisions of one video turn, each over a table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sender/loop/loop_turn.h"

namespace {

using namespace qvsend;

// Feeds the decision functions of one video turn with literal times, notes and flags and compares
// the results with tables worked out by hand, so no real clock or capture is involved. The gap
// tracker and the stream alpha keep state between calls, so the order of their steps matters. For
// a picture, picture_turn decides first, and picture_source then needs that result plus whether a
// picture was taken or is held. In the table loops SCOPED_TRACE names the failing row.
TEST(LoopTurn, WatchTickIsMinusOneOnALateTurn) {
    // 30 fps, start 0: the turn at 10.4 s for frame 300 (due 10.0) is late.
    EXPECT_EQ(watch_tick(turn_timing(10.4, 0.0, 300, 30)), -1);
    // 10.21 s x 30 fps is 306.3, so the tick is the whole frame the clock has reached, not the
    // frame asked about. Being 0.21 s behind still counts as on time, unlike the 0.4 s above.
    EXPECT_EQ(watch_tick(turn_timing(10.21, 0.0, 300, 30)), 306);
    EXPECT_EQ(watch_tick(turn_timing(10.0, 0.0, 300, 30)), 300);
}

TEST(LoopTurn, CaptureHealthSetsTheNoteAndTheFallBack) {
    struct Case {
        int r;
        const char* note;
        const char* prev;
        bool monitor;
        const char* expect;
        bool from_check, fall_back;
    };
    // With no note of the turn's own, result 0 clears the previous note, 1 carries it over, and 2
    // or 3 give a fixed text. from_check needs a non-empty note that came from this check, so the
    // third row, with nothing to carry over, gives false. fall_back needs result 3 and monitor
    // together, and a note of its own does not block it.
    const std::vector<Case> cases = {
        {0, "", "minimised", false, "", false, false},
        {1, "", "minimised", false, "minimised", true, false},   // waiting: the last note stands
        {1, "", "", false, "", false, false},
        {2, "", "", false, "capture not running", true, false},
        {3, "", "", false, "capture not running", true, false},  // a window never falls back
        {3, "", "", true, "capture not running", true, true},
        {2, "closed", "closed", false, "closed", false, false},  // a note of its own is kept
        {3, "not a game in front", "", true, "not a game in front", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << " '" << c.note << "' '" << c.prev << "' " << c.monitor);
        const HealthStep h = capture_health(c.r, c.note, c.prev, c.monitor);
        EXPECT_EQ(h.note, c.expect);
        EXPECT_EQ(h.from_check, c.from_check);
        EXPECT_EQ(h.fall_back, c.fall_back);
    }
}

TEST(LoopTurn, PendingPictureDroppedOnlyWithoutCaptureOrForAHealthNote) {
    struct Case {
        const char* note;
        bool has_cap, from_check, drop;
    };
    // A drop needs a note together with either no capture or from_check. The second row has
    // from_check but no note, so the picture stays.
    const std::vector<Case> cases = {
        {"", false, false, false},
        {"", true, true, false},
        {"minimised", true, false, false},   // the capture itself holds back while the window is away
        {"capture not running", true, true, true},
        {"closed", false, false, true},
        {"lost (test)", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.note << " " << c.has_cap << " " << c.from_check);
        EXPECT_EQ(drop_pending(c.note, c.has_cap, c.from_check), c.drop);
    }
}

TEST(LoopTurn, CaptureGapCountsOnlyWhileWatched) {
    struct Step {
        double t_ms;
        std::uint64_t count;
        bool watching;
        double longest;
    };
    // A picture every 33 ms, then 200 ms without one, then a note (no gap
    // counted across it), then pictures again.
    const std::vector<Step> steps = {
        {1000, 1, true, 0},   {1033, 2, true, 33},   {1066, 3, true, 33},  {1100, 3, true, 33},
        {1266, 4, true, 200}, {1300, 5, false, 200}, {2300, 6, false, 200}, {2333, 7, true, 200},
        {2366, 8, true, 200}, {2400, 8, true, 200},
    };
    CaptureGapTracker g;
    // The picture count seen on the previous turn. At 1100 ms the count is still 3, so nothing is
    // noted, and count 4 at 1266 ms gives 1266 - 1066 = 200 ms. Unwatched turns still move it on
    // to 5 and 6 but break the chain, otherwise the picture at 2300 ms would add a gap of 1000 ms.
    std::uint64_t last = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.t_ms);
        capture_gap_turn(g, last, s.count, s.watching, static_cast<std::int64_t>(s.t_ms * 1e6));
        EXPECT_NEAR(g.longest_ms, s.longest, 1e-6);
        EXPECT_EQ(last, s.count);
    }
}

TEST(LoopTurn, SecondGapsAreTakenAndReset) {
    CaptureGapTracker g;
    g.note(1'000'000'000);
    g.note(1'250'000'000);
    double write_gap = 120.5;
    SecondInput si;
    // Moves both longest gaps into the second's input and zeroes them, so each second reports its
    // own maximum. last_ns has to survive, or a gap spanning two seconds would be lost.
    take_second_gaps(si, write_gap, g);
    EXPECT_EQ(si.frame_gap_ms, 120.5);
    EXPECT_EQ(si.capture_gap_ms, 250.0);
    EXPECT_EQ(write_gap, 0.0);
    EXPECT_EQ(g.longest_ms, 0.0);
    EXPECT_EQ(g.last_ns, 1'250'000'000);   // the next gap still counts from the last picture
    SecondInput next;
    take_second_gaps(next, write_gap, g);
    EXPECT_EQ(next.frame_gap_ms, 0.0);
    EXPECT_EQ(next.capture_gap_ms, 0.0);
}

TEST(LoopTurn, PictureAcrossBeRightBackAndItsFades) {
    // Be-right-back turned off at 10.0 (brb_switch_time), window capture with a slate.
    struct Case {
        double now;
        bool brb, note, taken, held;
        bool take;
        PictureSource source;
        double alpha;
    };
    // Two fades of 0.15 s follow each other. The slate goes out first: at 10.06 alpha is 1 - 0.06
    // / 0.15 = 0.6. From 10.15 the picture comes in: at 10.24 alpha is 0.09 / 0.15 = 0.6, and by
    // 10.30 it is full. When nothing was taken, the held picture is used, or black if there is
    // none.
    const std::vector<Case> cases = {
        {9.00, true, true, false, false, false, PictureSource::slate, 1.0},
        {10.00, false, false, false, false, false, PictureSource::slate, 1.0},   // slate fade-out starts
        {10.06, false, false, true, false, false, PictureSource::slate, 0.6},    // no take, slate still
        {10.15, false, false, true, false, true, PictureSource::taken, 0.0},     // the picture fades in
        {10.24, false, false, true, false, true, PictureSource::taken, 0.6},
        {10.24, false, false, false, false, true, PictureSource::black, 0.6},    // nothing captured yet
        {10.30, false, false, true, false, true, PictureSource::taken, 1.0},
        {10.30, false, false, false, true, true, PictureSource::held, 1.0},
        {10.30, false, true, false, true, false, PictureSource::held, 1.0},      // holding
        {10.30, false, true, false, false, false, PictureSource::black, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " brb " << c.brb << " note " << c.note);
        PictureTurnIn in;
        in.frame_time = c.now;
        // Turned on at 8.0, a full second before the 9.00 row, so the slate's own fade-in is over
        // and alpha is 1.
        in.brb_switch_time = c.brb ? 8.0 : 10.0;
        in.brb = c.brb;
        in.note = c.note;
        in.slate = true;
        const PictureTurn pt = picture_turn(in);
        EXPECT_EQ(pt.take, c.take);
        EXPECT_NEAR(pt.alpha, c.alpha, 1e-9);
        EXPECT_EQ(picture_source(in, pt, c.taken, c.held), c.source);
    }
}

TEST(LoopTurn, PictureByMode) {
    struct Case {
        const char* name;
        PictureTurnIn in;
        bool taken, held;
        bool take;
        PictureSource source;
        double alpha;
    };
    auto at = [](double now, double sw, bool brb) {
        PictureTurnIn in;
        in.frame_time = now;
        in.brb_switch_time = sw;
        in.brb = brb;
        in.slate = true;
        return in;
    };
    // The input is passed by value, so each row edits its own copy.
    auto with = [](PictureTurnIn in, auto set) {
        set(in);
        return in;
    };
    // The first row is 0.05 / 0.15 = 1/3 of the fade. Synthetic, card and cue turns use the canvas
    // at full alpha even 0.05 s after the switch, and take no picture. Be-right-back outranks
    // synthetic. A switch time still ahead, 10.0 seen from 9.9, must not give a negative or
    // partial alpha.
    const std::vector<Case> cases = {
        {"slate fades in", at(10.05, 10.0, true), false, false, false, PictureSource::slate, 1.0 / 3},
        {"no slate: black, no fade", with(at(10.05, 10.0, false), [](auto& i) { i.slate = false; }), true, false, true,
         PictureSource::taken, 1.0},
        {"no slate behind brb: black", with(at(12.0, 10.0, true), [](auto& i) { i.slate = false; }), false, false,
         false, PictureSource::black, 1.0},
        {"monitor with a note and no picture: slate",
         with(at(20.0, 10.0, false), [](auto& i) { i.monitor = i.note = true; }), false, false, false,
         PictureSource::slate, 1.0},
        {"synthetic draws, never fades", with(at(10.05, 10.0, false), [](auto& i) { i.synthetic = true; }), false,
         false, false, PictureSource::canvas, 1.0},
        {"synthetic behind brb: slate", with(at(12.0, 10.0, true), [](auto& i) { i.synthetic = true; }), false, false,
         false, PictureSource::slate, 1.0},
        {"capture card placeholder", with(at(10.05, 10.0, false), [](auto& i) { i.card = true; }), false, false,
         false, PictureSource::canvas, 1.0},
        {"a cue frame clears the fade", with(at(10.05, 10.0, false), [](auto& i) { i.cue = true; }), true, false,
         false, PictureSource::canvas, 1.0},
        {"a fade before the switch is none", at(9.9, 10.0, false), true, false, true, PictureSource::taken, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureTurn pt = picture_turn(c.in);
        EXPECT_EQ(pt.take, c.take);
        EXPECT_NEAR(pt.alpha, c.alpha, 1e-9);
        EXPECT_EQ(picture_source(c.in, pt, c.taken, c.held), c.source);
    }
}

TEST(LoopTurn, StreamAlphaSetOnlyOnAChange) {
    StreamAlpha a;
    EXPECT_FALSE(a.enabled());
    // The first 1.0 is a change because nothing has been set yet, though full alpha leaves
    // enabled() false.
    EXPECT_TRUE(a.change(1.0));
    EXPECT_FALSE(a.enabled());
    EXPECT_FALSE(a.change(1.0));
    EXPECT_TRUE(a.change(0.5));
    EXPECT_TRUE(a.enabled());
    EXPECT_FALSE(a.change(0.5));
    a = StreamAlpha{};   // a rebuilt processor has none set
    EXPECT_TRUE(a.change(0.5));
}

TEST(LoopTurn, WhatATurnCounts) {
    struct Case {
        bool sound_only, got_frame;
        TurnCounts expect;
    };
    const std::vector<Case> cases = {
        {false, true, {true, true, true}},
        {false, false, {false, false, false}},   // no hardware frame: tried again next turn
        {true, false, {true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sound_only << c.got_frame);
        const TurnCounts t = turn_counts(c.sound_only, c.got_frame);
        EXPECT_EQ(t.frame_index, c.expect.frame_index);
        EXPECT_EQ(t.out_second, c.expect.out_second);
        EXPECT_EQ(t.frames_sent, c.expect.frames_sent);
    }
}

TEST(LoopTurn, ExtraTrackIsMeteredBeforeBeRightBackSilencesIt) {
    struct Case {
        bool tone, brb;
        float level;        // the captured mix (ignored for a tone)
        double peak;        // metered
        double mean_sq;
        bool silent_out;
    };
    // A constant 0.25 has mean square 0.25 x 0.25 = 0.0625; a sine of amplitude 0.1 has 0.1 x 0.1
    // / 2 = 0.005. The be-right-back rows expect the same figures with a silent block, which holds
    // when metering comes before silencing.
    const std::vector<Case> cases = {
        {false, false, 0.25f, 0.25, 0.0625, false},
        {false, true, 0.25f, 0.25, 0.0625, true},   // the meter still shows the captured level
        {true, false, 0.0f, 0.1, 0.005, false},
        {true, true, 0.0f, 0.1, 0.005, true},
    };
    // At 48 kHz a 500 Hz period is 96 frames, so this is 50 periods and the mean square has no
    // partial-period error.
    constexpr int frames = 4800;   // a whole number of 500 Hz periods
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tone " << c.tone << " brb " << c.brb);
        std::vector<float> block(2 * frames, c.level);
        double sum = 0, peak = 0;
        std::int64_t count = 0;
        track_block(block.data(), frames, c.tone, 500.0, 0, c.brb, sum, peak, count);
        EXPECT_EQ(count, 2 * frames);
        EXPECT_NEAR(peak, c.peak, 1e-6);
        EXPECT_NEAR(sum / static_cast<double>(count), c.mean_sq, 1e-6);
        double out_peak = 0;
        for (float v : block) out_peak = std::max(out_peak, static_cast<double>(std::fabs(v)));
        EXPECT_EQ(out_peak == 0.0, c.silent_out);
        if (c.tone && !c.brb) {
            // Frame 24 is a quarter period at 48 kHz, the sine's peak, so two zeros cannot match
            // here by chance.
            EXPECT_FLOAT_EQ(block[2 * 24], block[2 * 24 + 1]);
            EXPECT_FLOAT_EQ(block[2 * 24], tone_sample(500.0, 24));
        }
    }
}

}  // namespace
