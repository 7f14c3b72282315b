// The sender's anti-cheat watcher with its sound sets stood in by callbacks.
#include "capture/anticheat_watcher.h"

#include <gtest/gtest.h>

#include "tests/capture/support/detection_env.h"

namespace {

using qvplat::ServiceState;

// Runs the watcher without real sound sets or real waiting: the callbacks only count calls or
// record process ids, and `w` points at the atomics of this fixture. A test changes a service or
// setting, calls pass() to move the clock and run one round, then compares the printed text, the
// blocked flag and the counters. The watcher loop itself is run directly on the test's thread,
// with a sleep step that advances the simulated clock.
class Watcher : public qvtest::DetectionEnv {
protected:
    void SetUp() override {
        DetectionEnv::SetUp();
        w.game_mode = true;
        w.blocked = &blocked;
        w.reattach = &reattach;
        w.game_pid = &pid;
        w.stop = &stop;
        w.stop_game_sound = [this] { ++game_stops; };
        w.stop_app_sounds = [this] { ++app_stops; };
        w.refresh_app_sound = [this] { ++refreshes; };
        w.start_game_sound = [this](std::uint32_t p) { started.push_back(p); };
    }
    // One pass, five seconds after the last one (the safe-mode cache expires).
    std::string pass() {
        // Moved before the pass, because at exactly 5000 ms the cached safe-mode answer is
        // refreshed; a service changed since the last pass is then seen in this one.
        now += 5000;
        testing::internal::CaptureStdout();
        qvcap::anticheat_watch_pass(w);
        return testing::internal::GetCapturedStdout();
    }

    std::atomic<int> blocked{0}, reattach{0};
    // The process id that a re-attach is expected to hand to start_game_sound.
    std::atomic<std::uint32_t> pid{5000001};
    std::atomic<bool> stop{false};
    int game_stops = 0, app_stops = 0, refreshes = 0;
    std::vector<std::uint32_t> started;
    qvcap::AntiCheatWatch w;
};

// Compared with the whole output of a pass, so any extra text or a repeated notice also fails the
// test.
const char* kBlockedLine =
    "an anti-cheat service is running (or can't be checked): game sound, app sound and window capture stopped "
    "until it is closed\n";
const char* kClearedLine = "anti-cheat services stopped: window capture and game sound may re-attach\n";

// Five passes: quiet, blocked, still blocked, cleared, quiet. The notices and stops belong to the
// changes between states, so only the second and fourth passes print.
TEST_F(Watcher, BlocksOnceAndReattachesOnce) {
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(blocked.load(), 0);

    ASSERT_EQ(qvplat::sim::set_service("EasyAntiCheat", ServiceState::running), qvplat::Err::ok);
    EXPECT_EQ(pass(), kBlockedLine);
    EXPECT_EQ(pass(), "") << "the notice and the stops happen once";
    EXPECT_EQ(blocked.load(), 1);
    EXPECT_EQ(game_stops, 1);
    EXPECT_EQ(app_stops, 1);

    ASSERT_EQ(qvplat::sim::set_service("EasyAntiCheat", ServiceState::stopped), qvplat::Err::ok);
    EXPECT_EQ(pass(), kClearedLine);
    EXPECT_EQ(blocked.load(), 0);
    EXPECT_EQ(started, (std::vector<std::uint32_t>{5000001}));
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(refreshes, 5) << "the per-program sets are refreshed on every pass";
}

// With the setting at 0 a running service would not count for safe mode, but a probe of -1 still
// blocks.
TEST_F(Watcher, UncheckableServicesBlockEvenWithSafeModeOff) {
    ASSERT_EQ(qvplat::reg_write_dword(qvplat::RegRoot::current_user, "Software\\Quorvane", "AntiCheatSafe", 0),
              qvplat::Err::ok);
    ASSERT_EQ(qvplat::sim::set_service_manager_available(false), qvplat::Err::ok);
    EXPECT_EQ(pass(), kBlockedLine);
    EXPECT_EQ(blocked.load(), 1);
}

TEST_F(Watcher, OutsideGameModeOnlyRefreshes) {
    w.game_mode = false;
    ASSERT_EQ(qvplat::sim::set_service("vgc", ServiceState::running), qvplat::Err::ok);
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(blocked.load(), 0);
    EXPECT_EQ(game_stops, 0);
    EXPECT_EQ(refreshes, 1);
}

// At 100 ms a step, a five-second pause takes 50 steps, so passes run at steps 0, 50 and 100. Stop
// is set at step 120, 20 steps into the third pause, and the loop ends there instead of finishing
// the pause at 150.
TEST_F(Watcher, ThreadPausesFiveSecondsAndEndsOnStop) {
    int steps = 0;
    // Stands in for the real sleep. It must set stop at some point, since the call below returns
    // only then.
    w.sleep_step = [&] {
        ++steps;
        now += 100;
        if (steps == 120) stop = true;  // during the third pause
    };
    qvcap::anticheat_watcher(w);
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ(steps, 120);
}

}  // namespace
