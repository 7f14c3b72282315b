// Sound sets: one capture per process, status texts, restart and stop.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "audio/app_sound.h"
#include "platform/process/process.h"
#include "tests/audio/support/fake_sound.h"

namespace {

using namespace qvaudio;

// Captures that hand out one packet, then wake every millisecond with nothing.
using qvtest::IdleCapture;

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> hold(m);
        open = true;
        cv.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return open; });
    }
};

struct Env {
    KeepOffState keep_off;
    SoundRoles roles;
    DeviceClaims claims;
    CaptureEnv env;
    Gate gate;
    explicit Env() {
        env.backend.open_process = [this](std::uint32_t pid, qvplat::ProcessLoopback, std::unique_ptr<qvplat::SoundCapture>& out) {
            gate.pass();
            if (pid == 13) return qvplat::hr_not_found;
            out = std::make_unique<IdleCapture>();
            return qvplat::hr_ok;
        };
        env.backend.anticheat_holds = [] { return false; };
        env.backend.now = [] { return 1.0; };
        env.backend.sleep_ms = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        env.keep_off = &keep_off;
        env.roles = &roles;
        env.claims = &claims;
    }
};

using qvtest::eventually;

TEST(AppSound, TextsFollowTheCaptures) {
    Env e;
    AppSound set("Game", &e.env);
    EXPECT_EQ(set.status_text(), "not running");
    EXPECT_EQ(set.latest_status(), "");
    set.start("game", {11, 12, 14}, false);
    EXPECT_EQ(set.status_text(), "starting x3 processes");
    EXPECT_EQ(set.latest_status(), "starting");
    e.gate.release();
    EXPECT_TRUE(eventually([&] { return set.status_text() == "game-only (process loopback) x3 processes"; }));
    EXPECT_TRUE(eventually([&] {
        std::vector<float> out(2 * 256);
        return set.mixer().mix(out.data(), 256, 1.0 + 16.0 / 48000.0) > 0;
    }));
    EXPECT_EQ(set.pids(), (std::vector<std::uint32_t>{11, 12, 14}));

    // A restart drops the old texts; a process that cannot be captured says so.
    set.start("game", {13}, false);
    EXPECT_TRUE(eventually([&] { return set.latest_status() == "no sound capture for this app"; }));
    EXPECT_EQ(set.status_text(), "no sound capture for this app");
    set.stop();
    EXPECT_EQ(set.status_text(), "no sound capture for this app");  // texts stay until the next start
    set.start("game", {}, false);
    EXPECT_EQ(set.status_text(), "not running");
}

// A capture that, once its set told it to stop, holds up the closing until
// the test lets it go: the set's stop is then stuck in its join.
class SlowToClose : public IdleCapture {
public:
    SlowToClose(std::atomic<bool>& closing, Gate& gate) : closing_(closing), gate_(gate) {}
    ~SlowToClose() override {
        closing_.store(true);
        gate_.pass();
    }

private:
    std::atomic<bool>& closing_;
    Gate& gate_;
};

TEST(AppSound, StatusIsReadWhileAStopWaitsForItsThreads) {
    Env e;
    e.gate.release();
    std::atomic<bool> closing{false};
    Gate close_gate;
    e.env.backend.open_process = [&](std::uint32_t, qvplat::ProcessLoopback, std::unique_ptr<qvplat::SoundCapture>& out) {
        out = std::make_unique<SlowToClose>(closing, close_gate);
        return qvplat::hr_ok;
    };
    AppSound set("Game", &e.env);
    set.start("game", {11}, false);
    ASSERT_TRUE(eventually([&] { return set.latest_status() == "game-only (process loopback)"; }));

    auto stopping = std::async(std::launch::async, [&] { set.stop(); });
    ASSERT_TRUE(eventually([&] { return closing.load(); }));
    // The stop holds the set's control lock and waits for the capture; the
    // texts must still answer at once.
    auto latest = std::async(std::launch::async, [&] { return set.latest_status(); });
    auto whole = std::async(std::launch::async, [&] { return set.status_text(); });
    const bool answered = latest.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                          whole.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    close_gate.release();
    stopping.get();
    EXPECT_TRUE(answered);
    EXPECT_EQ(latest.get(), "game-only (process loopback)");
    EXPECT_EQ(whole.get(), "game-only (process loopback)");
}

// Capture threads run above the sending loop's priority, so a busy machine
// starves the loop before it runs a source dry. Only a privileged process
// may raise a thread.
// Root of the machine, or of a user namespace the machine's root made. The
// test scripts make no user namespace for root, since its root lacks
// CAP_SYS_NICE outside it; so here raising a thread must be allowed.
bool machine_root() {
    std::ifstream map("/proc/self/uid_map");
    std::ostringstream whole;
    whole << map.rdbuf();
    std::istringstream words(whole.str());
    unsigned long inside = 1, outside = 1;
    words >> inside >> outside;
    return geteuid() == 0 && inside == 0 && outside == 0;
}

TEST(AppSound, CaptureThreadsRunRaised) {
    bool may_raise = false;
    std::thread([&] { may_raise = qvplat::set_current_thread_priority(qvplat::Priority::high); }).join();
    if (!may_raise && machine_root()) FAIL() << "root of the machine, yet a thread could not be raised";
    if (!may_raise) GTEST_SKIP() << "this process may not raise a thread (no CAP_SYS_NICE here)";
    Env e;
    e.gate.release();
    std::atomic<int> nice{100};
    e.env.backend.open_process = [&](std::uint32_t, qvplat::ProcessLoopback, std::unique_ptr<qvplat::SoundCapture>& out) {
        nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(qvplat::current_thread_id())));
        out = std::make_unique<IdleCapture>();
        return qvplat::hr_ok;
    };
    AppSound set("Game", &e.env);
    set.start("game", {11}, false);
    ASSERT_TRUE(eventually([&] { return nice.load() != 100; }));
    set.stop();
    EXPECT_LT(nice.load(), -5);   // above the loop's above-normal
}

}  // namespace
