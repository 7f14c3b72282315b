// The main loop's decisions, each checked over a table of turns.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sender/loop/loop_rules.h"
#include "sender/start/exit_code.h"

namespace {

using namespace qvsend;

TEST(TargetNote, KeepsItsSinceTimeAndLetsPlacementNotesLinger) {
    struct Step {
        double now;
        const char* observed;
        const char* expect;
        double since;
    };
    // The rows run in order on one TargetNote, so each depends on those before it. The last row
    // shows that a returning note cancels the clear timer: 10.4 is 1.9 s after the clear at 8.5,
    // past the 1.5 s limit, yet the note stays because it was seen again at 9.0.
    const std::vector<Step> steps = {
        {1.0, "closed", "closed", 1.0},
        {2.0, "closed", "closed", 1.0},
        {3.0, "minimized", "minimized", 1.0},   // a replacement keeps the older since-time
        {4.0, "", "", 1.0},                      // an ordinary note clears at once
        {5.0, "not a game in front", "not a game in front", 5.0},
        {6.0, "", "not a game in front", 5.0},   // the clear timer starts
        {7.49, "", "not a game in front", 5.0},  // still within 1.5 s
        {7.5, "", "", 5.0},                      // gone at 1.5 s
        {8.0, "the game is on another monitor", "the game is on another monitor", 8.0},
        {8.5, "", "the game is on another monitor", 8.0},
        {9.0, "the game is on another monitor", "the game is on another monitor", 8.0},  // back: timer cleared
        {10.4, "", "the game is on another monitor", 8.0},
    };
    TargetNote tn;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(tn.update(s.now, s.observed), s.expect);
        // The since-time is compared just while a note is shown; in rows that expect an empty note
        // the column is not checked.
        if (*s.expect) {
            EXPECT_EQ(tn.since, s.since);
        }
    }
}

TEST(TargetNote, BeRightBackDueUsesTheLongerGraceForPlacementNotes) {
    TargetNote tn;
    tn.update(0.0, "not a game in front");
    // A placement note waits for the larger of 8 s and the given grace: with 3 s it is due at 8.0,
    // with 10 s at 10.0. An ordinary note such as "closed" uses the given 3 s as it is.
    EXPECT_FALSE(tn.brb_due(7.9, 3.0));
    EXPECT_TRUE(tn.brb_due(8.0, 3.0));
    EXPECT_FALSE(tn.brb_due(9.9, 10.0));
    EXPECT_TRUE(tn.brb_due(10.0, 10.0));
    TargetNote other;
    other.update(0.0, "closed");
    EXPECT_TRUE(other.brb_due(3.0, 3.0));
    EXPECT_FALSE(other.brb_due(2.9, 3.0));
}

// One turn of the loop and the state expected after it. A hold_until of -1 means that no hold is
// armed.
struct Turn {
    double now;
    const char* note;
    std::vector<std::string> lines;
    bool brb;
    double hold_until;
};

// Plays the turns in order on one PictureState, so the notes and holds of earlier turns carry
// over. When a TargetNote is given it is updated first, because picture_step receives it and must
// see this turn's note.
void run_turns(PictureState& ps, const std::vector<Turn>& turns, double brb_after, bool monitor = false,
               TargetNote* tn = nullptr) {
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.now);
        if (tn) tn->update(t.now, t.note);
        bool changed = false;
        // The frame's time stamp is the same as the clock here, so a switch is recorded at the
        // turn's own time.
        const auto lines = picture_step(ps, {t.now, t.note, brb_after, monitor, tn, t.now}, changed);
        EXPECT_EQ(lines, t.lines);
        EXPECT_EQ(ps.brb, t.brb);
        EXPECT_EQ(ps.hold_until, t.hold_until);
    }
}

// The note starts at 2.0, so a 3 s grace holds the picture until 5.0, where the slate takes over.
// The return at 7.5 is counted from the start of the note, not from the slate, and so reads 5.5 s.
TEST(PictureState, HoldThenBeRightBackThenBack) {
    PictureState ps;
    ps.held_picture = true;
    run_turns(ps,
              {
                  {1.0, "", {}, false, -1},
                  {2.0, "closed", {"target closed: holding the last picture for 3 s\n"}, false, 5.0},
                  {4.9, "closed", {}, false, 5.0},
                  {5.0,
                   "closed",
                   {"target closed for 3 s: sending the Be Right Back screen + silence\n"},
                   true,
                   -1},  // Be-right-back releases the held picture
                  {7.5, "", {"target back after 5.5 s: Be Right Back screen off\n"}, false, -1},
              },
              3.0);
    EXPECT_FALSE(ps.held_picture);
    // The switch back to the picture is recorded too, so this is 7.5 and no longer the 5.0 at
    // which the slate came on.
    EXPECT_EQ(ps.brb_switch_time, 7.5);
}

TEST(PictureState, ReturnWithinTheGraceNeverShowsTheSlate) {
    PictureState ps;
    ps.held_picture = true;
    run_turns(ps,
              {
                  {1.0, "minimized", {"target minimized: holding the last picture for 3 s\n"}, false, 4.0},
                  {3.0, "", {"target back after 2.0 s\n"}, false, -1},  // the hold is cancelled
              },
              3.0);
    // Cancelling the hold clears its deadline but keeps the picture, unlike the switch to the
    // slate, which releases it. As the slate never came on, no switch time was recorded either.
    EXPECT_TRUE(ps.held_picture);
    EXPECT_EQ(ps.brb_switch_time, -10);
}

TEST(PictureState, HoldRunsOutBeforeBeRightBackAndMonitorPlacementWaitsEightSeconds) {
    PictureState ps;
    ps.held_picture = true;
    TargetNote tn;
    run_turns(ps,
              {
                  {0.0, "not a game in front", {"target not a game in front: holding the last picture for 8 s\n"}, false,
                   8.0},
                  {3.0, "not a game in front", {}, false, 8.0},  // brb_after 2 is not enough here
                  {8.0,
                   "not a game in front",
                   {"target not a game in front for 8 s: sending the Be Right Back screen + silence\n"},
                   true,
                   -1},
              },
              2.0, true, &tn);
    // Without a held picture no hold is armed, and a hold that runs out frees the picture.
    PictureState bare;
    // The message is logged even with no picture to hold; just the deadline stays at -1.
    run_turns(bare, {{0.0, "lost (test)", {"target lost (test): holding the last picture for 5 s\n"}, false, -1}}, 5.0);
    PictureState timed;
    timed.held_picture = true;
    timed.hold_until = 1.0;
    // With the previous note already "closed", the turn continues an episode instead of starting
    // one, so it logs nothing and arms no new hold. The hold set above ends at exactly 1.0, and
    // the picture is freed without the slate coming on.
    timed.prev_note = "closed";
    run_turns(timed, {{1.0, "closed", {}, false, -1}}, 5.0);
    EXPECT_FALSE(timed.held_picture);
}

TEST(FadeAlpha, SlateInOutAndPictureIn) {
    struct Case {
        double now;
        bool brb, fades;
        double alpha;
        bool slate_out;
    };
    // The switch is at 10.0 and a fade lasts 0.15 s, so 10.075 is halfway, alpha 0.5. Coming back
    // takes two fades in a row: the slate goes out until 10.15, then the picture comes in until
    // 10.3, which makes 10.225 halfway through the second. With fades off, or before the switch,
    // alpha is 1.
    const std::vector<Case> cases = {
        {10.075, true, true, 0.5, false},  {10.15, true, true, 1.0, false}, {10.2, true, true, 1.0, false},
        {10.0, false, true, 1.0, true},    {10.075, false, true, 0.5, true}, {10.225, false, true, 0.5, false},
        {10.3, false, true, 1.0, false},   {10.075, true, false, 1.0, false}, {9.9, false, true, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        bool out = false;
        EXPECT_NEAR(fade_alpha(c.now, 10.0, c.brb, c.fades, out), c.alpha, 1e-9);
        EXPECT_EQ(out, c.slate_out);
    }
}

// A viewer sees each frame at its time stamp. A turn behind the clock
// switches Be-right-back at the frame it makes, and the frames that follow in
// a burst fade by their time stamps: the stream shows the same 0.15 s fade
// whatever the load, not a stretch of black.
TEST(FadeAlpha, FollowsTheFramesTimeStampsNotTheClock) {
    struct Case {
        const char* name;
        double now, frame_time;   // the clock, and the time stamp of the frame this turn makes
        double switch_at;         // where the fade is anchored
    };
    // The second row has the clock 0.2 s ahead of the frame. Anchoring at 3.2 would put the first
    // frames before the switch; anchoring at the frame's 3.0 starts the fade with the frame that
    // makes the switch.
    const std::vector<Case> cases = {
        {"on time", 3.0, 3.0, 3.0},
        {"0.2 s behind", 3.2, 3.0, 3.0},
        {"late turn skipping ahead: the next frame out", 3.4, 3.3, 3.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PictureState ps;
        ps.prev_note = "closed";
        // The note is 1 s old at 3.0 and the grace is 1 s, so in each case the first turn already
        // switches to the slate.
        ps.note_since = 2.0;
        bool changed = false;
        picture_step(ps, {c.now, "closed", 1.0, false, nullptr, c.frame_time}, changed);
        ASSERT_TRUE(changed);
        EXPECT_EQ(ps.brb_switch_time, c.switch_at);
        // Six frames 1/30 s apart on the stream, made within a few ms.
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            bool out = false;
            // Frame i is i/30 s into a 0.15 s fade, which is i/4.5: frame 4 is at 0.89 and frame 5
            // is capped at 1.
            EXPECT_NEAR(fade_alpha(c.switch_at + i / 30.0, ps.brb_switch_time, true, true, out),
                        std::min(i / 4.5, 1.0), 1e-9);
        }
    }
}

TEST(TurnTiming, EarlySleepLateSkip) {
    struct Case {
        double now;
        std::int64_t index;
        int fps;
        bool early;
        int sleep;
        bool late;
        std::int64_t due;
    };
    // The stream starts at 100.0, so frame 30 at 30 fps is due at 101.0. The sleep is the time
    // left less 1.5 ms, cut to whole milliseconds: 1000 - 1.5 gives 998. The index due now is the
    // elapsed time times fps, rounded down, so 1.2 s gives 36. It is reported even when the turn
    // is not late enough to skip. In the last row 0.5 s at 1 fps is still index 0.
    const std::vector<Case> cases = {
        {100.0, 30, 30, true, 998, false, 0},      // 1 s early: 1000 - 1.5 truncated
        {101.0 - 0.002, 30, 30, true, 0, false, 0},  // 2 ms left: 0.5 ms is under 1, no sleep
        {101.2, 30, 30, false, 0, false, 36},      // 0.2 s late is not late
        {101.31, 30, 30, false, 0, true, 39},      // 0.31 s late skips to floor(1.31 x 30)
        {100.5, 0, 0, false, 0, true, 0},          // fps 0 paces as 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        const TurnTiming t = turn_timing(c.now, 100.0, c.index, c.fps);
        EXPECT_EQ(t.early, c.early);
        EXPECT_EQ(t.sleep_ms, c.sleep);
        EXPECT_EQ(t.late, c.late);
        if (!c.early) {
            EXPECT_EQ(t.due_index, c.due);
        } else {
            // The 101.0 fits because both early rows ask for frame 30 at 30 fps; an early row with
            // another index or rate needs its own due time here.
            EXPECT_NEAR(t.until_due, 101.0 - c.now, 1e-9);   // the whole time left, whatever is slept of it
        }
    }
}

TEST(AudioScheduler, SixtyMillisecondsBehindInWholeFrames) {
    // The sound stays 60 ms behind and the offset is taken off as well: (1.0 - 0.06 - 0.038) x
    // 48000 is 43296 samples, or 42 whole frames of 1024. With 42 frames already sent, 288 samples
    // remain, too few for another; with 41 sent, 1312 remain and one frame is due.
    EXPECT_EQ(audio_frames_due(1.0, 0.0, 0.038, 0, 1024), 42);      // 43296 available
    EXPECT_EQ(audio_frames_due(1.0, 0.0, 0.038, 42 * 1024, 1024), 0);
    EXPECT_EQ(audio_frames_due(1.0, 0.0, 0.038, 41 * 1024, 1024), 1);
    EXPECT_EQ(audio_frames_due(0.05, 0.0, 0.0, 0, 1024), 0);        // not yet 60 ms in
    // A negative offset adds time: (1.0 - 0.06 + 0.1) x 48000 is 49920, or 48.75 frames, cut to
    // 48.
    EXPECT_EQ(audio_frames_due(1.0, 0.0, -0.1, 0, 1024), 48);       // a negative offset: 49920 available
}

TEST(Synthetic, BackgroundRectanglesAndSmallCanvases) {
    const Rgba bg = synthetic_background(60);
    EXPECT_FLOAT_EQ(bg.r, 0.25f);
    EXPECT_FLOAT_EQ(bg.g, 0.15f);
    EXPECT_FLOAT_EQ(bg.b, 0.25f);
    auto r = synthetic_rects(0, 320, 180);
    ASSERT_EQ(r.size(), 24u);
    // Rectangles are 160 x 120, and their corner wraps at the canvas size less that, here 160 and
    // 60. For rectangle 1 at frame 0 that gives 211 mod 160 = 51 and 97 mod 60 = 37; right and
    // bottom are one past the last pixel.
    EXPECT_EQ(r[1].left, 51);
    EXPECT_EQ(r[1].top, 37);
    EXPECT_EQ(r[1].right, 211);
    EXPECT_EQ(r[1].bottom, 157);
    EXPECT_FLOAT_EQ(r[1].colour.r, 37 / 255.0f);
    EXPECT_FLOAT_EQ(r[1].colour.g, 91 / 255.0f);
    EXPECT_FLOAT_EQ(r[1].colour.b, 53 / 255.0f);
    r = synthetic_rects(7, 320, 180);   // F = 7, i = 3: (28 + 21 + 633) mod 160, (291 + 21) mod 60
    EXPECT_EQ(r[3].left, 42);
    EXPECT_EQ(r[3].top, 12);
    // Canvases no larger than one rectangle: no division by zero, all inside.
    for (auto [w, h] : std::vector<std::pair<int, int>>{{160, 120}, {100, 60}, {2, 2}}) {
        for (const SynthRect& x : synthetic_rects(5, w, h)) {
            EXPECT_GE(x.left, 0);
            EXPECT_LE(x.right, w);
            EXPECT_LE(x.bottom, h);
            EXPECT_LE(x.left, x.right);
        }
        // The buffer is exactly the size of the canvas, so a rectangle drawn past the last row
        // would write outside it.
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
        synthetic_draw(5, w, h, px.data(), static_cast<std::uint32_t>(w) * 4);
    }
    // Drawn pixels: the background outside rectangles, rectangle 0 at the origin.
    std::vector<std::uint8_t> px(320 * 180 * 4);
    synthetic_draw(0, 320, 180, px.data(), 320 * 4);
    EXPECT_EQ(px[0], 0);   // rectangle 0 is black (colour index 0)
    EXPECT_EQ(px[3], 255);
    // No rectangle can reach this corner: left is at most 159, so right is at most 319, and column
    // 319 stays background in any frame.
    const std::size_t far = (179 * 320 + 319) * 4;   // bottom right corner: background
    // Pixels are stored blue, green, red, alpha, and the colours are rounded to the nearest value:
    // 0.25 x 255 = 63.75 gives 64, 0.15 x 255 = 38.25 gives 38.
    EXPECT_EQ(px[far + 0], 64);   // b 0.25
    EXPECT_EQ(px[far + 1], 38);   // g 0.15
    EXPECT_EQ(px[far + 2], 0);    // r 0 at frame 0
}

TEST(SyncCue, WhiteEverySecondAndTheBeep) {
    for (auto [index, white] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {29, false}, {30, true}, {60, true}})
        EXPECT_EQ(cue_frame_white(index, 30), white) << index;
    // At 48000 samples a second a 1000 Hz period is 48 samples, so sample 12 is a quarter period
    // in, at the 0.5 peak. The next check finds the same value one second later.
    EXPECT_FLOAT_EQ(cue_beep_sample(12), static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * 12 / 48000.0)));
    EXPECT_FLOAT_EQ(cue_beep_sample(48000 + 12), cue_beep_sample(12));
    EXPECT_EQ(cue_beep_sample(2400), 0.0f);
    // A tone still running would be about -0.065 here, one sample before a whole period, so an
    // exact 0 shows that the beep has ended.
    EXPECT_EQ(cue_beep_sample(47999), 0.0f);
    EXPECT_FLOAT_EQ(tone_sample(440, 27), static_cast<float>(0.1 * std::sin(2 * M_PI * 440 * 27 / 48000.0)));
}

TEST(AvCalibration, PairsAndResult) {
    // Nearest flash of each beep; a beep 0.5 s or more from every flash forms no pair.
    const auto pairs = av_pairs({1.04, 2.03, 5.0, 3.2}, {1.0, 2.0, 3.0});
    // The pairs follow the order of the beeps, in milliseconds, positive when the sound comes
    // after the flash. The beep at 5.0 is 2 s from the nearest flash and drops out, so the one at
    // 3.2 gives the third pair.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_NEAR(pairs[0], 40, 1e-6);
    EXPECT_NEAR(pairs[1], 30, 1e-6);
    EXPECT_NEAR(pairs[2], 200, 1e-6);

    struct Case {
        std::vector<double> pairs;
        bool calibrating;
        std::vector<std::string> lines;
        int code;
        bool save;
    };
    // The first two pairs are left out, so six give "only 4 pairs" while seven leave the five that
    // are enough for a result. The spread is the standard deviation over the pairs kept: 40 to 46
    // has variance 28 / 7 = 4, so 2.0. The 320 ms row is perfectly steady and still not saved, so
    // the size of the offset counts too. Too few pairs is a setup error when calibrating, but
    // exit_ok otherwise.
    const std::vector<Case> cases = {
        {{0, 0, 40, 41, 42, 43, 44, 45, 46},
         true,
         {"A/V result: sound +43.0 ms after the picture (with 38 ms applied), spread 2.0 ms, 7 pairs, min +40.0 max "
          "+46.0\n"},
         exit_ok,
         true},
        {{0, 0, 30, 40, 50, 60, 70},
         true,
         {"A/V result: sound +50.0 ms after the picture (with 38 ms applied), spread 14.1 ms, 5 pairs, min +30.0 max "
          "+70.0\n",
          "calibration NOT saved: too unsteady (spread 14.1 ms). Close busy apps and run it again.\n"},
         exit_setup,
         false},
        {{0, 0, 320, 320, 320, 320, 320},
         true,
         {"A/V result: sound +320.0 ms after the picture (with 38 ms applied), spread 0.0 ms, 5 pairs, min +320.0 max "
          "+320.0\n",
          "calibration NOT saved: too unsteady (spread 0.0 ms). Close busy apps and run it again.\n"},
         exit_setup,
         false},
        {{1, 2, 3, 4, 5, 6}, true, {"A/V result: only 4 pairs (flashes 9, beeps 8): can't tell\n"}, exit_setup, false},
        {{1, 2, 3, 4, 5, 6}, false, {"A/V result: only 4 pairs (flashes 9, beeps 8): can't tell\n"}, exit_ok, false},
    };
    for (const Case& c : cases) {
        const AvResult r = av_result(c.pairs, 9, 8, 38, c.calibrating);
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.save, c.save);
    }
    // The median is the fourth of the seven values left after the first two are dropped.
    EXPECT_EQ(av_result({0, 0, 40, 41, 42, 43, 44, 45, 46}, 9, 9, 0, true).median, 43);
}

TEST(SecondLine, ExactText) {
    // The inputs have more digits than the line shows, so rounding is checked as well: 3.2 s
    // prints as 3, 4.56 as 4.6 and 812.4 as 812.
    SecondLine l;
    l.seconds = 3.2;
    l.out = 30;
    l.captured = 29;
    l.total = 1.234;
    l.get = 0.01;
    l.lock = 0.02;
    l.vp = 0.5;
    l.send = 0.6;
    l.drain = 0.1;
    l.write = 0.05;
    l.max_total = 4.56;
    l.audio = "440 Hz test tone (synthetic)";
    l.ring = 3;
    l.kbps = 812.4;
    EXPECT_EQ(format_second_line(l),
              "     3s out  30 fps  captured  29 fps  encode  1.23 ms (get 0.01 lock 0.02 vp 0.50 send 0.60 drain 0.10 "
              "[write 0.05] max 4.6)  ok  audio 440 Hz test tone (synthetic), ring 3     812 kbps\n");
    // While Be-right-back is on, BRB and the note take the place of "ok".
    l.brb = true;
    l.note = "lost (test)";
    EXPECT_NE(format_second_line(l).find("max 4.6)  BRB lost (test)  audio"), std::string::npos);
}

}  // namespace

#include "sender/start/card_plan.h"

namespace {

TEST(CardPlan, SnapshotAndChange) {
    using namespace qvsend;
    SenderState st;
    CardPlan snap = card_reply_snapshot(st, -1);
    EXPECT_EQ(snap, (CardPlan{false, false, -2}));
    st.card_audio.store(1);
    // The snapshot still predates the card's answer in these four checks, so a difference is there
    // each time; the arguments decide whether it counts. The -1 means that the user has made no
    // choice.
    EXPECT_FALSE(card_reply_changed(st, snap, -1, false, true));   // not card mode
    EXPECT_FALSE(card_reply_changed(st, snap, -1, true, false));   // nobody watching
    EXPECT_TRUE(card_reply_changed(st, snap, -1, true, true));     // sound only now
    EXPECT_FALSE(card_reply_changed(st, snap, 0, true, true));     // the user's choice holds
    snap = card_reply_snapshot(st, -1);
    EXPECT_TRUE(snap.sound_only);
    st.audio_cap.store(2);
    EXPECT_FALSE(card_reply_changed(st, snap, -1, true, true));    // the track count counts only with a layout
    {
        // st.rx is written under status_mu. The inner block releases the lock before the next
        // call, since a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.rx.card_layout = true;
    }
    EXPECT_TRUE(card_reply_changed(st, snap, -1, true, true));
    // A fresh snapshot takes in the layout and the count of 2, so nothing differs until the count
    // becomes 3.
    snap = card_reply_snapshot(st, -1);
    EXPECT_FALSE(card_reply_changed(st, snap, -1, true, true));
    st.audio_cap.store(3);
    EXPECT_TRUE(card_reply_changed(st, snap, -1, true, true));
    // The count of 3 still differs from the snapshot's 2, so it is the missing answer alone that
    // turns the result to false.
    st.card_audio.store(-1);                                       // no answer: no change
    EXPECT_FALSE(card_reply_changed(st, snap, -1, true, true));
}

}  // namespace
