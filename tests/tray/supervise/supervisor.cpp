// Supervisor rounds over a fake world with a fake clock.
#include "tray/supervise/supervisor.h"

#include <gtest/gtest.h>

#include <set>

#include "tray/supervise/liveness.h"
#include "tray/supervise/sender_control.h"

namespace qv {
namespace {

// Replaces everything a supervisor round asks about or acts on, so rounds run without threads,
// processes or real waiting. Tests set the fields that look, stop_acknowledged and exited answer
// from, and read the effects back from printed, give_ups and restarts. Time moves only when a test
// changes now. By default the sender is gone without a Stop, which is the state that calls for a
// restart.
struct FakeWorld : SupervisorWorld {
    std::uint64_t now = 5000;
    bool restartable = true;
    bool moved = false;
    Liveness live = Liveness::gone;
    bool acknowledged = false;
    std::set<std::uint32_t> codes;
    std::uint64_t spawn = 1;
    int restart_status = 200;
    std::vector<std::string> printed;
    std::vector<std::pair<std::string, bool>> give_ups;
    int restarts = 0;

    std::uint64_t now_ms() override { return now; }
    bool quitting() override { return false; }
    Look look(std::string& body, std::uint64_t& n, Liveness& liveness) override {
        if (!restartable) return Look::not_restartable;
        // Reported once: clearing restartable makes later looks answer not_restartable. The body,
        // spawn number and liveness stay unfilled on this way out, so a round must not use them.
        if (moved) {
            restartable = false;
            return Look::gen_moved;
        }
        body = "{\"display\":1}";
        n = spawn;
        liveness = live;
        return Look::ok;
    }
    bool stop_acknowledged() override { return acknowledged; }
    bool exited(std::uint32_t code) override { return codes.count(code) != 0; }
    bool forget_restart_of(std::uint64_t n) override {
        if (n != spawn) return false;
        restartable = false;
        return true;
    }
    // Clears restartable as well, so after giving up, later rounds find nothing left to restart.
    void give_up(std::string_view message, bool disarm) override {
        restartable = false;
        give_ups.emplace_back(std::string(message), disarm);
    }
    // The spawn number rises whatever the status, and live is left alone. A test that keeps live
    // at gone therefore sees the new sender as ended too, and the next restart falls due.
    int restart(const std::string&, std::uint64_t) override {
        ++restarts;
        ++spawn;
        return restart_status;
    }
    void print(std::string_view line) override { printed.emplace_back(line); }
};

// Runs rounds until `until` ms of fake time have passed.
void run_for(SupervisorState& st, FakeWorld& w, std::uint64_t ms) {
    // The clock moves before each round, so the first round already runs one step later. A time
    // that is not a multiple of supervisor_round_ms is rounded up to a whole round.
    for (std::uint64_t t = 0; t < ms; t += supervisor_round_ms) {
        w.now += supervisor_round_ms;
        supervisor_round(st, w);
    }
}

TEST(Supervisor, RestartsOneSecondAfterFirstSeeingTheSenderGone) {
    FakeWorld w;
    SupervisorState st;
    supervisor_round(st, w);  // first seen
    EXPECT_EQ(w.restarts, 0);
    // The first round, at 5000, only notes the time. One millisecond short of the delay nothing
    // may happen, and the restart comes exactly when the delay is reached.
    w.now += restart_delay_ms - 1;
    supervisor_round(st, w);
    EXPECT_EQ(w.restarts, 0);
    w.now += 1;
    supervisor_round(st, w);
    EXPECT_EQ(w.restarts, 1);
    ASSERT_EQ(w.printed.size(), 1u);
    EXPECT_EQ(w.printed[0], "The Sender stopped without a Stop: started it again (200, try 1)\n");
}

TEST(Supervisor, AliveOrUnknownSenderResetsTheFirstSighting) {
    FakeWorld w;
    SupervisorState st;
    supervisor_round(st, w);
    // Gone is first seen at 5000, unknown at 5500 and gone again at 6100. That is 1100 ms after
    // the first sighting, yet no restart follows, because the unknown round cleared it. The wait
    // runs anew from 6100 and ends at 7100.
    w.live = Liveness::unknown;
    w.now += 500;
    supervisor_round(st, w);
    w.live = Liveness::gone;
    w.now += 600;
    supervisor_round(st, w);  // seen gone anew
    EXPECT_EQ(w.restarts, 0);
    w.now += 1000;
    supervisor_round(st, w);
    EXPECT_EQ(w.restarts, 1);
}

TEST(Supervisor, TenRestartsInTwoMinutesThenGivesUp) {
    FakeWorld w;
    SupervisorState st;
    // One minute lies inside the two-minute window, so the count is not reset on the way and
    // reaches restarts_max. The single give-up shows that the remaining rounds stay quiet.
    run_for(st, w, 60000);
    EXPECT_EQ(w.restarts, restarts_max);
    ASSERT_EQ(w.give_ups.size(), 1u);
    EXPECT_EQ(w.give_ups[0].first, "The Sender kept stopping: not starting it again. Press Start to try again.");
    EXPECT_FALSE(w.give_ups[0].second);
}

TEST(Supervisor, RestartWindowOpensAnewAfterTwoMinutes) {
    FakeWorld w;
    SupervisorState st;
    supervisor_round(st, w);
    w.now += 1000;
    supervisor_round(st, w);
    EXPECT_EQ(st.restarts, 1);
    // The first restart came at 6000, and one millisecond past the window length starts a new
    // count. The world has then seen two restarts in all, while st.restarts counts only the one in
    // the new window.
    w.now += restart_window_ms + 1;
    supervisor_round(st, w);  // first seen
    w.now += 1000;
    supervisor_round(st, w);
    EXPECT_EQ(w.restarts, 2);
    EXPECT_EQ(st.restarts, 1);
}

TEST(Supervisor, ARefusedRestartIsNotPrintedAFailedOneIs) {
    FakeWorld w;
    SupervisorState st;
    w.restart_status = 409;
    // 1250 ms leaves room for the first sighting, the delay and one restart, but not for a second.
    run_for(st, w, 1250);
    EXPECT_EQ(w.restarts, 1);
    EXPECT_TRUE(w.printed.empty());
    w.restart_status = 500;
    run_for(st, w, 1250);
    ASSERT_EQ(w.printed.size(), 1u);
    // The refused restart printed nothing but still used up a try, so the failed one is number 2.
    EXPECT_EQ(w.printed[0], "The Sender stopped without a Stop: started it again (500, try 2)\n");
}

TEST(Supervisor, GiveUpsByExitCodeAndStop) {
    struct Case {
        std::uint32_t code;  // 0: the sender acknowledged a Stop
        const char* line;
        bool disarm_give_up;
    };
    const Case cases[] = {
        {0, "The Sender was asked to stop: not starting it again.\n", false},
        {sender_exit_stop_before_sending, "The Sender was asked to stop: not starting it again.\n", false},
        {sender_exit_missing_parts, "Missing video parts \xE2\x80\x94 reinstall Quorvane: not starting the Sender again.\n", false},
        {sender_exit_no_encoder, "no graphics-card encoder: not starting the Sender again.", true},
        {sender_exit_no_window_capture, "this Windows has no game window capture: not starting the Sender again.\n", false},
        {sender_exit_no_lease, "the Sender could not take its exit lease (sent nothing): not starting it again.\n", false},
    };
    for (const Case& c : cases) {
        FakeWorld w;
        SupervisorState st;
        // Code 0 is only a marker in this table. It sets the acknowledgement and is not entered as
        // an exit code.
        if (c.code == 0)
            w.acknowledged = true;
        else
            w.codes.insert(c.code);
        // 3000 ms is well past the restart delay, so zero restarts comes from a decision and not
        // from the wait. The cause stays set through all these rounds, and still just one message
        // may appear.
        run_for(st, w, 3000);
        EXPECT_EQ(w.restarts, 0) << c.code;
        // A missing encoder is reported through give_up with disarm set, and its message has no
        // line end. The other causes go through print as complete lines.
        if (c.disarm_give_up) {
            ASSERT_EQ(w.give_ups.size(), 1u) << c.code;
            EXPECT_EQ(w.give_ups[0].first, c.line);
            EXPECT_TRUE(w.give_ups[0].second);
        } else {
            ASSERT_EQ(w.printed.size(), 1u) << c.code;
            EXPECT_EQ(w.printed[0], c.line);
        }
    }
}

TEST(Supervisor, MovedStopGenerationEndsTheRestarts) {
    FakeWorld w;
    SupervisorState st;
    w.moved = true;
    run_for(st, w, 3000);
    EXPECT_EQ(w.restarts, 0);
    ASSERT_EQ(w.printed.size(), 1u);
    EXPECT_EQ(w.printed[0], "A Stop came from this user's Quorvane (any session): not starting the Sender again.\n");
}

TEST(Supervisor, ExitCodeFlagsRaiseOnlyTheFirstMatch) {
    ExitFlags f;
    // Exit codes without a flag of their own leave every flag down, so the state shows no reason
    // that does not apply.
    f.raise_for(0xC0000005u);
    f.raise_for(1);
    EXPECT_FALSE(f.missing_parts || f.no_encoder || f.no_lease || f.stop_before_send || f.no_window_capture);
    f.raise_for(sender_exit_no_encoder);
    EXPECT_TRUE(f.no_encoder);
    f.clear();
    EXPECT_FALSE(f.no_encoder);
}

}  // namespace
}  // namespace qv
