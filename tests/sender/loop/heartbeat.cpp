// Heartbeat lines and the watchdog on an injected clock; the ticker's rhythm.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sender/loop/heartbeat.h"

namespace {

using namespace qvsend;

// Its sleep hook moves now forward instead of waiting, so a watchdog of many seconds runs out at
// once. The hooks capture this, so the FakeRun must outlive the loop that uses them.
struct FakeRun {
    double now = 50.0;
    std::vector<std::string> lines;
    int exit_code = -1;
    HeartbeatHooks hooks() {
        return {[this] { return now; }, [this](int ms) { now += ms / 1000.0; },
                [this](const std::string& l) { lines.push_back(l); }, [this](int c) { exit_code = c; }};
    }
};

TEST(Heartbeat, LinesThenTheWatchdog) {
    g_hb_step = "pace/sleep";
    g_loops = 12;
    g_frames_sent = 11;
    g_frames_captured = 10;
    FakeRun r;
    heartbeat_loop(watchdog_limit(5, false), false, r.hooks());
    EXPECT_EQ(r.exit_code, 9);
    ASSERT_EQ(r.lines.size(), 17u);  // 16 seconds pass the 15 s limit
    EXPECT_EQ(r.lines[0], "[hb]  1s step=pace/sleep loops=12 sent=11 captured=10\n");
    EXPECT_EQ(r.lines[15], "[hb] 16s step=pace/sleep loops=12 sent=11 captured=10\n");
    EXPECT_EQ(r.lines[16], "WATCHDOG: no clean stop after 15 s, stuck at step=pace/sleep - exiting\n");
    // The step is a global that outlives the test; the next test expects step=init in its watchdog
    // line.
    g_hb_step = "init";
}

TEST(Heartbeat, QuietStillArmsTheWatchdog) {
    FakeRun r;
    heartbeat_loop(watchdog_limit(0, true), true, r.hooks());
    EXPECT_EQ(r.exit_code, 9);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "WATCHDOG: no clean stop after 30 s, stuck at step=init - exiting\n");
    EXPECT_EQ(watchdog_limit(0, false), 0.0);
    EXPECT_FALSE(heartbeat_wanted(true, 0.0));
    EXPECT_TRUE(heartbeat_wanted(false, 0.0));
}

TEST(Heartbeat, Clocks) {
    EXPECT_EQ(unix_ms_from_file_time(116444736000000000ULL), 0);
    // File time counts 100 ns units, so 12345678 of them are 1234.5678 ms, cut to 1234.
    EXPECT_EQ(unix_ms_from_file_time(116444736000000000ULL + 12345678), 1234);
    EXPECT_EQ(frame_index_at(1.0, 0.0, 30), 30);
    // Just short of one second gives 29.99999997 frames, which rounds down to 29. Before the start
    // the index goes negative: -0.5 s x 30 is -15.
    EXPECT_EQ(frame_index_at(1.0 - 1e-9, 0.0, 30), 29);
    EXPECT_EQ(frame_index_at(0.5, 1.0, 30), -15);
    const auto now = unix_ms_now();
    EXPECT_GT(now, 1700000000000);
}

TEST(Ticker, CallsAtOnceThenOnItsPeriod) {
    std::atomic<int> calls{0};
    auto t = std::make_unique<Ticker>([&] { ++calls; }, 100);
    // The first call does not wait for a period.
    for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(calls.load(), 1);
    while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delete_ticker(t);
    EXPECT_EQ(t, nullptr);
    // Read after the delete, so a call finishing during it is still counted. The 150 ms wait is
    // longer than the 100 ms period, so a ticker still running would show.
    const int after = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(calls.load(), after);  // nothing once deleted
    std::unique_ptr<Ticker> none;
    delete_ticker(none);
}

TEST(Ticker, StoppingFromItsOwnCallbackThrows) {
    std::atomic<bool> threw{false};
    std::atomic<bool> done{false};
    Ticker* self = nullptr;
    std::atomic<bool> ready{false};
    auto t = std::make_unique<Ticker>(
        [&] {
            // The first call can come before self is assigned, so the callback does nothing until
            // ready is set. Checking done limits the stop attempt to one call.
            if (!ready.load() || done.load()) return;
            try {
                self->stop();
            } catch (const std::system_error&) {
                threw = true;
            }
            done = true;
        },
        25);
    self = t.get();
    ready = true;
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(threw.load());
    // The failed stop came from the ticker's own thread; this one comes from the test's thread and
    // must still end it.
    delete_ticker(t);
}

}  // namespace
