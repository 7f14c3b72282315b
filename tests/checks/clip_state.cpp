/*
 * Runs the clip state through its life with a scripted player and made-up millisecond times, so no
 * test sleeps or touches a device. The usual path is begin, 32 parts in order, ready with a lease,
 * then a stopped Sender and a second of clear lease answers before play is allowed. The fixture's
 * helpers walk that path, and each test leaves it at one point to see what is refused, delayed or
 * ended. Time is passed into each call, so the page, the lease and the clip run out only when a
 * test lets them.
 */
#include "checks/clip_state.h"

#include <gtest/gtest.h>

#include "common/bytes/base64.h"

namespace {

using namespace qvsoundplay;

const std::string clip_id = "0123456789abcdef";

// Records what the clip state asks for and reports whatever state the test puts in st. stop() only
// counts, so st stays as it was until a test or a new play() changes it.
struct FakePlayer : Player {
    int st = player_not_started;
    int plays = 0;
    int stops = 0;
    bool refuse = false;
    std::int64_t deadline = 0;
    std::shared_ptr<const Clip> clip;
    bool play(std::shared_ptr<const Clip> c, std::int64_t d) override {
        if (refuse) return false;
        ++plays;
        clip = std::move(c);
        deadline = d;
        st = player_not_started;
        return true;
    }
    void set_deadline(std::int64_t d) override { deadline = d; }
    int state() override { return st; }
    void stop() override { ++stops; }
};

// A running Sender with stop count and generation 1. begin() is given this snapshot, so these are
// the values a later stop has to move past.
SoundcheckSnapshot sending() {
    SoundcheckSnapshot s;
    s.stop_count = 1;
    s.stop_gen = 1;
    s.valid = true;
    return s;
}

// By default both the count and the generation have moved from 1 to 2, which is what makes it a
// stop of this clip's Sender. Tests pass other numbers to break that match.
SoundcheckSnapshot stopped(std::uint64_t count = 2, std::int64_t gen = 2) {
    SoundcheckSnapshot s;
    s.idle = true;
    s.sender_gone = true;
    s.stop_count = count;
    s.stop_gen = gen;
    s.valid = true;
    return s;
}

// Fills the part with the byte part + 1, so a byte in the clip tells which part wrote it: part 0
// writes 1s, part 1 writes 2s. Zero is never used and therefore means not yet written.
std::string part_answer(unsigned track, unsigned part) {
    std::string bytes(30000, static_cast<char>(part + 1));
    return std::string("{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"") + clip_id + "\",\"state\":\"chunk\",\"track\":" +
           std::to_string(track) + ",\"part\":" + std::to_string(part) + ",\"pcm\":\"" + qv::base64_encode(bytes) +
           "\"}";
}

// Later answers must repeat the first two values, or the clip ends; the third is the media value,
// and as long as it is still 1 the captured feed counts as seen.
constexpr Lease capture{10, 20, 1};
Lease lease(std::uint64_t media) { return {10, 20, media}; }

class ClipStateTest : public ::testing::Test {
protected:
    FakePlayer player;
    // Declared after player, because it keeps a pointer to it and must be built later and
    // destroyed first.
    ClipState cs{&player};

    void capture_all(std::int64_t now) {
        ASSERT_TRUE(cs.begin(now, sending()));
        cs.capture_lease = capture;
        // Ascending order is required: take_part() refuses a part that isn't the next one.
        for (unsigned p = 0; p < 32; ++p) ASSERT_TRUE(cs.take_part({ClipDo::get, clip_id, p}, part_answer(2, p), 2));
    }
    // A ready clip whose Sender was stopped at `now` with the feed clear; play
    // becomes allowed after 1000 ms of clear lease answers.
    void ready_stopped(std::int64_t now) {
        capture_all(now);
        ASSERT_TRUE(cs.ready(2, lease(1), now, now, sending()));
        ASSERT_TRUE(cs.lease_update(lease(0), now, now, stopped()));
    }
    // Keeps both clocks alive, as a polling page would. A page may be silent for 2500 ms, but a
    // lease answer holds for only 1000 ms from when it was asked, so callers renew at shorter
    // steps than that.
    void renew(std::int64_t now, std::uint64_t media = 0, const SoundcheckSnapshot& f = stopped()) {
        cs.touch_page(now);
        cs.lease_update(lease(media), now, now, f);
    }
};

TEST_F(ClipStateTest, BeginRefusals) {
    SoundcheckSnapshot idle = sending();
    idle.idle = true;
    SoundcheckSnapshot gone = sending();
    gone.sender_gone = true;
    EXPECT_FALSE(cs.begin(0, idle));
    // Idle and sender_gone are tried one at a time, so each alone is shown to be enough for a
    // refusal, and the phase stays empty.
    EXPECT_FALSE(cs.begin(0, gone));
    EXPECT_EQ(cs.phase, ClipPhase::empty);
    ASSERT_TRUE(cs.begin(0, sending()));
    EXPECT_EQ(cs.phase, ClipPhase::capturing);
    EXPECT_EQ(cs.page_deadline, 2500);
    EXPECT_EQ(cs.clip_deadline, 120000);
    // A capture in progress isn't replaced. Setting the phase to failed drops the clip, after
    // which begin() works again.
    EXPECT_FALSE(cs.begin(1, sending()));
    cs.set_state(ClipPhase::failed);
    EXPECT_FALSE(cs.clip);
    EXPECT_TRUE(cs.begin(2, sending()));
}

TEST_F(ClipStateTest, PartsInOrderIntoTheirPlace) {
    ASSERT_TRUE(cs.begin(0, sending()));
    EXPECT_FALSE(cs.take_part({ClipDo::get, clip_id, 1}, part_answer(2, 1), 2));
    ASSERT_TRUE(cs.take_part({ClipDo::get, clip_id, 0}, part_answer(2, 0), 2));
    ASSERT_TRUE(cs.take_part({ClipDo::get, clip_id, 1}, part_answer(2, 1), 2));
    EXPECT_FALSE(cs.take_part({ClipDo::get, clip_id, 3}, part_answer(2, 3), 2));
    EXPECT_FALSE(cs.take_part({ClipDo::get, clip_id, 2}, part_answer(3, 2), 2));  // another track
    EXPECT_FALSE(cs.take_part({ClipDo::get, clip_id, 2}, part_answer(2, 3), 2));  // answer for another part
    // The refused parts left the count at 2, so the next part wanted is still part 2, whose first
    // byte at 2 * 30000 = 60000 is still 0.
    EXPECT_EQ(cs.parts, 2u);
    EXPECT_EQ(cs.clip->pcm[0], 1);
    EXPECT_EQ(cs.clip->pcm[29999], 1);
    EXPECT_EQ(cs.clip->pcm[30000], 2);
    EXPECT_EQ(cs.clip->pcm[60000], 0);
}

TEST_F(ClipStateTest, ReadyNeedsAllPartsAndATrack) {
    ASSERT_TRUE(cs.begin(0, sending()));
    cs.capture_lease = capture;
    for (unsigned p = 0; p < 31; ++p) ASSERT_TRUE(cs.take_part({ClipDo::get, clip_id, p}, part_answer(2, p), 2));
    // 31 of the 32 parts are in, so even a valid track is refused.
    EXPECT_FALSE(cs.ready(2, lease(1), 0, 0, sending()));
    ASSERT_TRUE(cs.take_part({ClipDo::get, clip_id, 31}, part_answer(2, 31), 2));
    // Valid tracks are 1 to 6. A refusal leaves the phase at capturing, so a later call with a
    // good track still succeeds.
    EXPECT_FALSE(cs.ready(7, lease(1), 0, 0, sending()));
    EXPECT_FALSE(cs.ready(0, lease(1), 0, 0, sending()));
    EXPECT_EQ(cs.phase, ClipPhase::capturing);
    EXPECT_TRUE(cs.ready(2, lease(1), 0, 0, sending()));
    EXPECT_EQ(cs.phase, ClipPhase::ready);
    EXPECT_EQ(cs.track, 2u);
}

TEST_F(ClipStateTest, PlayWaitsForAClearFeed) {
    capture_all(0);
    ASSERT_TRUE(cs.ready(2, lease(1), 0, 0, sending()));
    renew(400, 1, stopped());  // the Sender stopped, the feed is still seen
    renew(800, 1, stopped());
    EXPECT_FALSE(cs.play_allowed(900, stopped()));
    // The media value goes from 1 to 0 at 1000, so the wait runs to 2000: refused at 1999, allowed
    // at 2000. The stop at 400 didn't start it, because the feed was still seen.
    renew(1000, 0);  // feed clear from here
    for (std::int64_t t = 1500; t <= 2000; t += 500) renew(t, 0);
    EXPECT_FALSE(cs.play_allowed(1999, stopped()));
    EXPECT_TRUE(cs.play_allowed(2000, stopped()));
    // Another stop identity, or a Sender that came back, does not play.
    EXPECT_FALSE(cs.play_allowed(2000, stopped(3, 3)));
    EXPECT_FALSE(cs.play_allowed(2000, sending()));

    // The value 2 also differs from the captured 1 and so counts as clear, but the second is
    // counted afresh from 2400 to 3400.
    renew(2400, 2);  // the media value changed: the wait starts again
    renew(2900, 2);
    EXPECT_FALSE(cs.play_allowed(2900, stopped()));
    renew(3400, 2);
    EXPECT_TRUE(cs.play_allowed(3401, stopped()));
}

TEST_F(ClipStateTest, LateLeaseAnswer) {
    ready_stopped(0);
    renew(500);
    renew(1000);
    EXPECT_TRUE(cs.play_allowed(1001, stopped()));
    cs.touch_page(1100);
    // Asked at 1100 and answered at 2100, so its whole 1000 ms are already used up. A ready clip
    // survives this but loses its lease, and the clear wait has to start over.
    EXPECT_TRUE(cs.lease_update(lease(0), 1100, 2100, stopped()));  // 1000 ms late
    EXPECT_EQ(cs.phase, ClipPhase::ready);
    EXPECT_EQ(cs.lease_deadline, 0);
    EXPECT_FALSE(cs.play_allowed(2100, stopped()));

    // The same answer while playing ends the clip.
    renew(2200);
    renew(2700);
    renew(3200);
    ASSERT_TRUE(cs.play_allowed(3201, stopped()));
    ASSERT_TRUE(cs.start_play(3201));
    player.st = player_playing;
    EXPECT_FALSE(cs.lease_update(lease(0), 3300, 4300, stopped()));
    EXPECT_EQ(cs.phase, ClipPhase::ended);
    EXPECT_EQ(player.stops, 1);
    EXPECT_FALSE(cs.clip);
}

TEST_F(ClipStateTest, PlayerResults) {
    struct Case {
        int player_state;
        ClipPhase phase;
        bool play_failed;
        bool clip_kept;
    };
    const Case cases[] = {
        {player_played, ClipPhase::played, false, false},
        {player_stopped, ClipPhase::ended, false, false},
        {player_failed, ClipPhase::ready, true, true},
        {player_playing, ClipPhase::playing, false, true},
    };
    for (const Case& c : cases) {
        // The player is reset in place, so the address given to the new ClipState stays valid and
        // no count carries over from the last case.
        player = FakePlayer{};
        cs = ClipState{&player};
        ready_stopped(0);
        renew(500);
        renew(1000);
        ASSERT_TRUE(cs.start_play(1001));
        // The last answer was asked at 1000 and holds until 2000, well before the clip deadline at
        // 120000.
        EXPECT_EQ(player.deadline, 2000);  // the lease deadline comes first
        player.st = c.player_state;
        cs.tick(1100);
        EXPECT_EQ(cs.phase, c.phase) << c.player_state;
        EXPECT_EQ(cs.play_failed, c.play_failed) << c.player_state;
        EXPECT_EQ(cs.clip != nullptr, c.clip_kept) << c.player_state;
    }
}

TEST_F(ClipStateTest, PlayerThatNeverStarts) {
    ready_stopped(0);
    renew(500);
    renew(1000);
    cs.play_window_end = 3000;
    ASSERT_TRUE(cs.start_play(1001));
    // Renewing every 400 ms keeps page and lease alive, so only the start grace of 3000 ms from
    // 1001 can end this. The steps at 3000 and later also show that the play window doesn't end a
    // clip that is playing.
    for (std::int64_t t = 1400; t < 4001; t += 400) {
        renew(t);
        EXPECT_EQ(cs.phase, ClipPhase::playing) << t;
    }
    renew(4400);
    cs.tick(4401);  // the start grace ended at 4001
    EXPECT_EQ(cs.phase, ClipPhase::ready);
    EXPECT_TRUE(cs.play_failed);
    EXPECT_TRUE(cs.clip);
    EXPECT_GE(player.stops, 1);
    cs.tick(4500);  // the play window passed, but a failed play keeps the clip
    EXPECT_EQ(cs.phase, ClipPhase::ready);
}

TEST_F(ClipStateTest, EndingRules) {
    // The Streaming PC's output or grant changed.
    ready_stopped(0);
    // Only the first value differs from the captured lease; the next block changes only the
    // second. Either one ends the clip at once.
    EXPECT_FALSE(cs.lease_update(Lease{11, 20, 0}, 100, 100, stopped()));
    EXPECT_EQ(cs.phase, ClipPhase::ended);
    cs.set_state(ClipPhase::empty);
    ready_stopped(0);
    EXPECT_FALSE(cs.lease_update(Lease{10, 21, 0}, 100, 100, stopped()));
    EXPECT_EQ(cs.phase, ClipPhase::ended);

    // A clip never played ends 120 s after begin, however busy its page is.
    cs.set_state(ClipPhase::empty);
    ready_stopped(0);
    // Renewals move the page and lease deadlines but not the clip deadline set by begin(), so the
    // clip still ends at exactly 120000.
    for (std::int64_t t = 500; t < 120000; t += 500) renew(t);
    EXPECT_EQ(cs.phase, ClipPhase::ready);
    cs.tick(120000);
    EXPECT_EQ(cs.phase, ClipPhase::ended);

    // A page that stops asking ends it at its deadline.
    cs.set_state(ClipPhase::empty);
    ASSERT_TRUE(cs.begin(0, sending()));
    // Asking at 1000 moves the page deadline to 1000 + 2500 = 3500, and the clip ends on that
    // millisecond, not after it.
    cs.touch_page(1000);
    cs.tick(3499);
    EXPECT_EQ(cs.phase, ClipPhase::capturing);
    cs.tick(3500);
    EXPECT_EQ(cs.phase, ClipPhase::ended);

    // The play window of the stop ends a ready clip.
    cs.set_state(ClipPhase::empty);
    ready_stopped(0);
    cs.play_window_end = 400;
    cs.tick(400);
    EXPECT_EQ(cs.phase, ClipPhase::ended);
}

TEST_F(ClipStateTest, UnknownStopGenerationNeverCountsAsStopped) {
    capture_all(0);
    ASSERT_TRUE(cs.ready(2, lease(1), 0, 0, sending()));
    // The feed is clear for far more than a second, but a generation of -1 can't be matched to
    // this clip, so the wait never begins.
    for (std::int64_t t = 100; t < 2100; t += 500) renew(t, 0, stopped(2, -1));
    EXPECT_FALSE(cs.play_allowed(2100, stopped(2, -1)));
    // Only the stop count moved: not a stop of this clip's Sender either.
    for (std::int64_t t = 2100; t < 4100; t += 500) renew(t, 0, stopped(2, 1));
    EXPECT_FALSE(cs.play_allowed(4100, stopped(2, 1)));
    // -1 means that no wait is running.
    EXPECT_EQ(cs.play_allowed_since, -1);
}

}  // namespace
