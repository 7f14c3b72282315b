// The tray supervising a fake sender through its local API: Start, restart
// after an unasked end, give-ups, Stop and the forced Stop.
#include <gtest/gtest.h>

#include "tests/e2e/tray_support.h"

namespace {

using qvtest::contains;
using qvtest::get;
using qvtest::wait_for;

// Monitor 0 is in range here. The request carries no op name, and the tests that need only a
// running sender share it.
const std::string display_start = "{\"display\":1,\"monitor\":0}";

TEST(TraySupervision, StartSpawnsTheSenderLineAndTheSenderIsAlive) {
    qvtest::TrayWorld w;
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    // The answer can arrive before the child has run, so what the fake writes about itself has to
    // be waited for, while the answer's own fields are checked at once.
    const auto a = w.api("POST", "/api/start", display_start);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(contains(a.body, "{\"ok\":1,\"spawn\":1,\"stop_gen\":0,\"tray_run\":\"")) << a.body;
    // spawns() counts the lines of fake-sender-argv.txt, and the fake appends one line at each
    // start.
    ASSERT_TRUE(wait_for([&] { return w.spawns() == 1; }));
    const std::string argv = w.argv_log();
    // rfind with position 0 looks only at the start of the text, so a result of 0 means the line
    // begins with exactly these arguments.
    EXPECT_EQ(argv.rfind(std::string(QV_HARNESS) + "|--to-rx|--quiet|", 0), 0u) << argv;
    // This is the same generation as stop_gen in the answer. The fake stops once
    // sender-stop-gen.txt differs from it, and takes a missing or empty file as generation 0.
    EXPECT_TRUE(contains(argv, "|--stop-gen|0|--status-inst|")) << argv;
    EXPECT_TRUE(wait_for([&] { return contains(w.state(), "\"sender_state\":\"alive\""); }));
    const std::string log = get(w.data() / "tray-start.log");
    EXPECT_TRUE(contains(log, "requested")) << log;
    EXPECT_TRUE(contains(log, "ok (spawn 1)")) << log;
    // The display Start armed the resume marker for the current generation.
    EXPECT_EQ(get(w.data() / "resume-mode.txt"), "display-v2\n");
}

TEST(TraySupervision, KilledSenderIsStartedAgain) {
    qvtest::TrayWorld w;
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    // Also guarantees that the pid file has a first entry, which the kill below reads by index.
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    ::kill(w.fake_pids()[0], SIGKILL);
    // The second argv line can only come from the tray, as the test sends a single Start.
    ASSERT_TRUE(wait_for([&] { return w.spawns() == 2; }));
    EXPECT_TRUE(wait_for([&] {
        return contains(w.output(0), "The Sender stopped without a Stop: started it again (200, try 1)");
    })) << w.output(0);
    EXPECT_TRUE(contains(get(w.data() / "tray-start.log"), "start (watchdog restart)"));
}

// With exit_after_ms=0 the fake returns 1 on the first pass of its loop, before it writes any
// status, so every start counts as a failed one.
TEST(TraySupervision, SenderThatKeepsStoppingIsGivenUpAfterTenRestarts) {
    qvtest::TrayWorld w;
    w.script("exit_after_ms=0\nexit_code=1\n");
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    // The give-up line comes only after all the restarts, so the wait is 30 s instead of the
    // default 10 s.
    ASSERT_TRUE(wait_for([&] { return contains(w.output(0), "The Sender kept stopping"); }, 30000)) << w.output(0);
    // One spawn from the Start plus ten restarts makes 11.
    EXPECT_EQ(w.spawns(), 11);
    // An equal count right after the message would prove little. The pause leaves time for a
    // twelfth start to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(w.spawns(), 11);
}

// One exit code that must not lead to a restart: the line the tray prints for it, whether
// resume-display.txt still holds a "gen=" entry afterwards, and the text /api/state must contain.
struct ExitCase {
    int code;
    const char* line;
    bool marker_kept;
    const char* error;
};

class TrayExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(TrayExitCodes, AreNotRestarted) {
    const ExitCase c = GetParam();
    qvtest::TrayWorld w;
    // The script is read at each sender start, so it has to be in place before the Start. The 300
    // ms let the fake write its first status, which it does on its first pass, before it exits.
    w.script("exit_after_ms=300\nexit_code=" + std::to_string(c.code) + "\n");
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return contains(w.output(0), c.line); })) << w.output(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(w.spawns(), 1);
    const std::string display = get(w.data() / "resume-display.txt");
    // Compares two booleans, so a marker wrongly kept fails just as one wrongly removed does: code
    // 6 must drop it, code 13 must keep it.
    EXPECT_EQ(contains(display, "gen="), c.marker_kept) << display;
    EXPECT_TRUE(contains(w.state(), c.error)) << w.state();
}

// The error for code 6 has no closing quote and so matches only the beginning of the message,
// while the one for code 13 matches it whole. The generator names the cases exit6 and exit13.
INSTANTIATE_TEST_SUITE_P(
    Codes, TrayExitCodes,
    ::testing::Values(ExitCase{6, "no graphics-card encoder: not starting the Sender again.", false,
                               "\"sender_error\":\"This PC's graphics card can't encode video"},
                      ExitCase{13, "this Windows has no game window capture: not starting the Sender again.", true,
                               "\"sender_error\":\"Quorvane needs Windows 10 version 1903 or newer\""}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return "exit" + std::to_string(info.param.code); });

TEST(TraySupervision, StopEndsTheSenderDurablyAndItIsNotRestarted) {
    qvtest::TrayWorld w;
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    // The fake makes its stop event and takes its lock before its first status, so a sender
    // reported alive is ready to be stopped.
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0) && contains(w.state(), "\"sender_state\":\"alive\""); }));
    const auto a = w.api("POST", "/api/stop", "{\"op\":\"s1\"}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(contains(a.body, "{\"ok\":1,\"stop_gen\":1,\"tray_run\":\"")) << a.body;
    EXPECT_TRUE(contains(a.body, "\"target\":1,\"stop_op\":\"s1\"")) << a.body;
    // The fake looks for a stop about every 50 ms. fake_alive also counts a zombie as gone, so
    // this does not show that the tray has reaped it.
    EXPECT_TRUE(wait_for([&] { return !w.fake_alive(0); }, 3000));
    // atoll gives 0 for empty text, so this fails too if the stop generation was never written.
    EXPECT_GT(std::atoll(get(w.data() / "sender-stop-gen.txt").c_str()), 0);
    EXPECT_EQ(get(w.data() / "resume-stop.txt"), "stopped\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(w.spawns(), 1);
    const std::string state = w.state();
    EXPECT_TRUE(contains(state, "\"sender_state\":\"gone\"")) << state;
    EXPECT_TRUE(contains(state, "\"stop_acks\":[{\"op\":\"s1\",\"gen\":1,\"target\":1,\"state\":\"done\"}]")) << state;
    // The same op again is answered from the ring.
    EXPECT_TRUE(contains(w.api("POST", "/api/stop", "{\"op\":\"s1\"}").body, "\"dup\":1"));
}

// A zombie keeps its /proc entry until its parent reaps it, so the test looks there and not at
// fake_alive. It must not call w.state(), since a poll could be what triggers the reaping.
TEST(TraySupervision, StoppedSenderIsReapedWithoutAStatePoll) {
    qvtest::TrayWorld w;
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(0); }));
    const int pid = w.fake_pids()[0];
    ASSERT_EQ(w.api("POST", "/api/stop", "").status, 200);
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
        << "left as a zombie";
}

// The Start's choices and refusals that need a sender that ran or runs.
TEST(TraySupervision, StartClearsExitFlagsKeepsMonitorsInRangeAndKeepsTheCardMode) {
    qvtest::TrayWorld w;
    w.script("exit_after_ms=300\nexit_code=6\n");
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    const std::string no_encoder = "\"sender_error\":\"This PC's graphics card can't encode video";
    ASSERT_TRUE(wait_for([&] { return contains(w.state(), no_encoder); })) << w.state();
    // An empty script puts every key back to its default, so the next fake runs until it is
    // stopped.
    w.script("");
    // Refused, for its window text, after the step that clears the last run's errors.
    const auto letters = w.api("POST", "/api/start", "{\"display\":1,\"hwnd\":\"12a\"}");
    EXPECT_EQ(letters.status, 400);
    EXPECT_EQ(letters.body, "{\"error\":\"window\"}");
    EXPECT_FALSE(contains(w.state(), no_encoder)) << w.state();
    EXPECT_EQ(w.spawns(), 1);

    // Monitor 9 does not exist on the simulated machine. The Start is still accepted, and the
    // sender gets monitor 0.
    ASSERT_EQ(w.api("POST", "/api/start", "{\"display\":1,\"monitor\":9}").status, 200);
    // Index 1 is the second fake ever started. The first one's pid stays in the file after its
    // exit.
    ASSERT_TRUE(wait_for([&] { return w.fake_alive(1); }));
    EXPECT_TRUE(contains(w.argv_log(), "|--display|--monitor|0|")) << w.argv_log();
    const auto card = w.api("POST", "/api/start", "{\"card\":1}");
    EXPECT_EQ(card.status, 409);
    EXPECT_EQ(card.body, "{\"error\":\"Stop the feed before changing capture mode\"}");
    // A Start in the mode already running succeeds without a "spawn" member, and the count below
    // stays at 2.
    EXPECT_EQ(w.api("POST", "/api/start", display_start).body, "{\"ok\":1}");
    EXPECT_EQ(w.spawns(), 2);
}

// With legacy window capture allowed, a running anti-cheat service still
// turns a game-window Start into a whole-monitor one.
TEST(TraySupervision, WindowStartCapturesTheMonitorWhileAntiCheatRuns) {
    qvtest::TrayWorld w;
    // Set once w has its simulated machine and before the tray starts, so the tray finds the
    // service running from the beginning.
    ASSERT_EQ(qvplat::sim::set_service("vgc", qvplat::ServiceState::running), qvplat::Err::ok);
    w.start_tray({"--allow-legacy-window-capture"});
    ASSERT_TRUE(w.wait_server());
    const auto a = w.api("POST", "/api/start", "{\"exe\":\"game.exe\",\"hwnd\":\"12\"}");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(wait_for([&] { return w.spawns() == 1; }));
    EXPECT_TRUE(contains(w.argv_log(), "|--display|--monitor|0|")) << w.argv_log();
    EXPECT_FALSE(contains(w.argv_log(), "--exe")) << w.argv_log();
}

// ignore_stop=1 makes the fake skip the event, the request file and the generation file alike, so
// only a kill ends it. It goes on writing its status, which is why it still shows as alive.
TEST(TraySupervision, HungSenderWithoutItsEventIsForcedAfterTheWait) {
    qvtest::TrayWorld w;
    w.script("ignore_stop=1\nno_event=1\n");
    w.start_tray();
    ASSERT_TRUE(w.wait_server());
    ASSERT_EQ(w.api("POST", "/api/start", display_start).status, 200);
    ASSERT_TRUE(wait_for([&] { return contains(w.state(), "\"sender_state\":\"alive\""); }));
    const auto t0 = std::chrono::steady_clock::now();
    const auto a = w.api("POST", "/api/stop", "");
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(contains(a.body, "{\"ok\":1,\"forced\":1,\"stop_gen\":1,")) << a.body;
    // The forced Stop answers only after its wait for the sender, so the call itself is timed.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    // Checked without wait_for: the sender must already be dead when the answer arrives.
    EXPECT_FALSE(w.fake_alive(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(w.spawns(), 1);
}

}  // namespace
