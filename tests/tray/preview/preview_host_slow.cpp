// The preview host with a fake preview child (this test program itself):
// start, keep, replace and stop rules, the deadline, pauses, holds and the
// tray's exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/tray/fake_preview_child.h"
#include "tray/preview/preview_host.h"

namespace {

using namespace std::chrono_literals;
using qvpvhost::PreviewHost;
using qvpvhost::PreviewParams;

// Waits in real time, unlike the host's tick, which a test moves by hand. The last call after the
// loop catches a change made during the final sleep. The predicate can run many times, so what it
// does must bear repeating.
bool eventually(const std::function<bool()>& pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Runs a real PreviewHost against a real child process, with clock, sender and anti-cheat answers
// taken from the atomics below. They are atomic because the host also acts on them without a call
// from the test. Its hooks keep this fixture's address, so a host must not outlive the test body.
class PreviewHostTest : public ::testing::Test {
protected:
    PreviewHostTest() {
        env_.set("QV_FAKE_PREVIEW_LOG", (dir_.path / "spawns.txt").string());
    }

    std::unique_ptr<PreviewHost> make(const std::string& mode) {
        qvpvhost::PreviewHostHooks h;
        // The mode is captured by value because the host keeps this function after make has
        // returned.
        h.program = [mode] { return qvtest::fake_preview_program(mode); };
        h.tick = [this] { return tick.load(); };
        h.sender_running = [this] { return sending.load(); };
        h.anticheat = [this](bool) { return anticheat.load(); };
        return std::make_unique<PreviewHost>(std::move(h));
    }

    // One line in the log stands for one started child, and a log that does not exist yet counts
    // as 0. Tests that have just caused a start poll this number instead of reading it once.
    int spawns() const {
        std::ifstream in(dir_.path / "spawns.txt");
        int n = 0;
        std::string line;
        while (std::getline(in, line)) ++n;
        return n;
    }

    static PreviewParams screens(int width = 320) {
        PreviewParams p;
        p.screens_on = true;
        p.screen_count = 1;
        p.width = width;
        return p;
    }

    // Copies the shared pointer under the lock. The copy keeps the Child object alive after the
    // host has dropped it, so a test can still ask for its pid or whether it has exited.
    static std::shared_ptr<qvpvhost::Child> current(PreviewHost& h) {
        auto lk = h.lock();
        return h.shared().current;
    }
    static bool has_frame(PreviewHost& h, int slot) {
        auto lk = h.lock();
        return h.shared().frames.count(slot) == 1;
    }

    std::atomic<std::uint64_t> tick{100000};
    std::atomic<bool> sending{false};
    std::atomic<int> anticheat{0};
    qvtest::TempDir dir_{"qv-preview-host"};
    qvtest::EnvGuard env_;
};

TEST_F(PreviewHostTest, EqualParamsKeepTheChildAndAnotherWidthReplacesIt) {
    auto host = make("normal");
    host->ensure(screens());
    auto first = current(*host);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return has_frame(*host, 1); }));
    host->ensure(screens());
    EXPECT_EQ(current(*host), first);
    EXPECT_EQ(spawns(), 1);

    // Moves past the one-second gap between spawns. Without this step the new width would stop the
    // old child and start no other, as the next test shows.
    tick += 1001;
    host->ensure(screens(200));
    auto second = current(*host);
    ASSERT_TRUE(second);
    EXPECT_NE(second->pid(), first->pid());
    // No polling here: by the time ensure returns, the replaced child has exited and has left the
    // retired list.
    EXPECT_TRUE(first->exited());
    {
        auto lk = host->lock();
        EXPECT_EQ(host->shared().running.width, 200);
        EXPECT_TRUE(host->shared().retired.empty());
    }
    EXPECT_TRUE(eventually([&] { return spawns() == 2; }));
}

TEST_F(PreviewHostTest, DeadlineEndsTheChildAndSpawnsAreASecondApart) {
    auto host = make("normal");
    host->ensure(screens());
    auto child = current(*host);
    ASSERT_TRUE(child);
    // The first spawn was at tick 100000, so at 102000 the gap is over and the second request
    // below may start a child at once. The request for width 200 then comes at the same tick and
    // gets none.
    tick += 2000;
    host->ensure(PreviewParams{});   // wants nothing: replaces with no child
    EXPECT_FALSE(current(*host));
    host->ensure(screens());
    EXPECT_TRUE(current(*host));
    host->ensure(screens(200));
    EXPECT_FALSE(current(*host)) << "no second spawn within a second of the last";
    tick += 1001;
    host->ensure(screens(200));
    child = current(*host);
    ASSERT_TRUE(child);
    // No request follows, so the host has to notice the passed deadline by itself and end the
    // child.
    tick += 3000;
    ASSERT_TRUE(eventually([&] { return !current(*host); }, 3000));
    EXPECT_TRUE(eventually([&] { return child->exited(); }, 3000));
}

TEST_F(PreviewHostTest, ASenderStopsTheChildAndNoNewOneStarts) {
    auto host = make("normal");
    host->ensure(screens());
    auto child = current(*host);
    ASSERT_TRUE(child);
    sending = true;
    const auto at = std::chrono::steady_clock::now();
    // Nothing calls ensure after sending is set; the host sees the sender on its own. The limit
    // below is in real time, as the tick stands still.
    ASSERT_TRUE(eventually([&] { return !current(*host); }, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - at, 2500ms);
    EXPECT_EQ(host->pause_reason(), "sending");
    // With the spawn gap over, the running sender is the one reason left for starting no child.
    // The same step is repeated for the anti-cheat case.
    tick += 1001;
    host->ensure(screens());
    EXPECT_FALSE(current(*host));
    EXPECT_TRUE(eventually([&] { return child->exited(); }));
    sending = false;
    anticheat = 1;
    EXPECT_EQ(host->pause_reason(), "anticheat");
    tick += 1001;
    const int before = spawns();
    host->ensure(screens());
    EXPECT_FALSE(current(*host));
    EXPECT_EQ(spawns(), before) << "no child starts while the anti-cheat answer is not 0";
}

TEST_F(PreviewHostTest, ABrokenStreamStopsTheChild) {
    auto host = make("broken");
    host->ensure(screens());
    auto child = current(*host);
    ASSERT_TRUE(child);
    // The child object flags the bad stream first and the host drops the child afterwards, so the
    // two are awaited in that order.
    ASSERT_TRUE(eventually([&] { return child->broken.load(); }));
    ASSERT_TRUE(eventually([&] { return !current(*host); }, 3000));
    EXPECT_FALSE(has_frame(*host, 1));
}

TEST_F(PreviewHostTest, AChildThatEndsIsReplacedByTheNextRequest) {
    auto host = make("exit_now");
    host->ensure(screens());
    auto child = current(*host);
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return child->output_ended.load(); }));
    host->ensure(screens());
    EXPECT_FALSE(current(*host)) << "ended, and too soon for another spawn";
    tick += 1001;
    // The ended child is retired first (its stop sequence runs on); the
    // page's next polls ask again, and one of them starts the new child.
    EXPECT_TRUE(eventually([&] {
        // Repeating the request is harmless once a child runs, because equal parameters keep it.
        // That is why the count below settles at 2.
        host->ensure(screens());
        return current(*host) != nullptr;
    }));
    EXPECT_TRUE(eventually([&] { return spawns() == 2; }));
}

TEST_F(PreviewHostTest, AChildThatIgnoresItsClosedInputIsTerminated) {
    auto host = make("ignore_eof");
    host->ensure(screens());
    auto child = current(*host);
    ASSERT_TRUE(child);
    const auto at = std::chrono::steady_clock::now();
    // Stopping blocks until the child is gone. This child does not react to its closed input, so
    // the call first waits, at least 1400 ms here, and then ends it by force. The argument true
    // also clears what was wanted.
    host->stop(true);
    const auto took = std::chrono::steady_clock::now() - at;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4000ms);
    EXPECT_TRUE(child->exited());
    auto lk = host->lock();
    EXPECT_TRUE(host->shared().retired.empty());
    EXPECT_FALSE(host->shared().wanted.wants());
}

TEST_F(PreviewHostTest, HoldStopsTheChildUntilReleased) {
    auto host = make("normal");
    host->ensure(screens());
    auto child = current(*host);
    ASSERT_TRUE(child);
    EXPECT_TRUE(host->hold_for_start());
    EXPECT_FALSE(current(*host));
    EXPECT_TRUE(child->exited());
    // A hold reports the same reason as a live sender, although sending is still false.
    EXPECT_EQ(host->pause_reason(), "sending");
    tick += 1001;
    host->ensure(screens());
    EXPECT_FALSE(current(*host));
    host->release_hold();
    EXPECT_EQ(host->pause_reason(), "");
    // The tick already moved past the gap during the hold, so the first request after the release
    // starts a child.
    host->ensure(screens());
    EXPECT_TRUE(current(*host));
}

TEST_F(PreviewHostTest, ShutdownLeavesNoChildAndNoWorkers) {
    auto host = make("normal");
    host->ensure(screens());
    auto child = current(*host);
    ASSERT_TRUE(child);
    // Waits for a picture first, so that the empty frame list after the shutdown shows that it was
    // cleared.
    ASSERT_TRUE(eventually([&] { return has_frame(*host, 1); }));
    host->shutdown();
    EXPECT_TRUE(child->exited());
    {
        auto lk = host->lock();
        EXPECT_EQ(host->shared().workers, 0);
        EXPECT_TRUE(host->shared().frames.empty());
    }
    tick += 1001;
    // Shutdown is final: a later request starts nothing even with the gap over, and the pause
    // reason stays at sending.
    host->ensure(screens());
    EXPECT_FALSE(current(*host));
    EXPECT_EQ(host->pause_reason(), "sending");
}

TEST_F(PreviewHostTest, ProtectedDropsThePictureUntilTheNextOne) {
    auto host = make("protected_then_ok");
    host->ensure(screens());
    ASSERT_TRUE(eventually([&] {
        auto lk = host->lock();
        auto it = host->shared().statuses.find(1);
        return it != host->shared().statuses.end() && it->second == "screen_protected";
    }));
    EXPECT_FALSE(has_frame(*host, 1));
    EXPECT_TRUE(eventually([&] { return has_frame(*host, 1); }));
}

TEST_F(PreviewHostTest, LevelsThatAreNotNumbersAreIgnored) {
    auto host = make("nan_level");
    host->ensure([] {
        PreviewParams p;
        p.mic_id = std::string(64, 'a');
        return p;
    }());
    // Mic tick 0 would also be true before the child had sent a thing; the picture shows that its
    // stream is being read.
    ASSERT_TRUE(eventually([&] { return has_frame(*host, 1); }));
    auto lk = host->lock();
    EXPECT_EQ(host->shared().mic_tick, 0u);
}

TEST_F(PreviewHostTest, ChildClosesAreIdempotent) {
    qvplat::SpawnOptions so;
    so.argv = qvtest::fake_preview_program("normal");
    so.in = qvplat::Stdio::pipe();
    so.out = qvplat::Stdio::pipe();
    qvplat::Spawned sp;
    ASSERT_EQ(qvplat::spawn(so, sp), qvplat::Err::ok);
    qvpvhost::Child c(std::move(sp.process), std::move(sp.in), std::move(sp.out));
    EXPECT_TRUE(c.write_input("G"));
    c.close_input();
    c.close_input();
    EXPECT_FALSE(c.write_input("x"));
    c.close_output();
    c.close_output();
    // Starts at 1 so that the check below proves that a failed read sets the count to 0.
    std::size_t got = 1;
    char buf[16];
    EXPECT_FALSE(c.read_output(buf, sizeof buf, got));
    EXPECT_EQ(got, 0u);
    // The closed input alone makes this child leave. The terminate call after it must do no harm
    // to a process that has already ended.
    EXPECT_TRUE(c.wait_exit(5000));
    c.terminate(1);
    EXPECT_TRUE(c.exited());
}

}  // namespace
