// The sync window: its thread's lifecycle, the window and beep it puts on the
// simulated desktop (run on a virtual clock), and the main loop's handling of
// the Streaming PC's sync requests, sync stop and the self-sync guard.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/fault.h"
#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"
#include "sender/media/sync_flash.h"

namespace {

using namespace qvsend;
namespace sim = qvplat::sim;

// Waits (briefly, in real time) for a flag another thread sets.
bool eventually(const std::function<bool()>& cond) {
    // At least 2000 sleeps of 1 ms pass before it gives up, so a failing wait costs two seconds or
    // more. The condition is asked once more at the end, so a flag set during the last sleep still
    // counts.
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

// A body that records its request and runs until asked to stop, or at once
// to its end when `ends` is set.
struct FakeBody {
    std::mutex mu;
    std::vector<SyncRequest> requests;
    // Read on the sync thread without the mutex, so set it before start() and leave it alone while
    // a thread runs.
    bool ends = false;
    SyncFlash::Body body() {
        // The callable keeps a pointer to this FakeBody, so the FakeBody must outlive any thread
        // that runs it. The tests declare it before the SyncFlash, which makes it the later of the
        // two to be destroyed.
        return [this](SyncFlash& f, const SyncRequest& r) {
            {
                std::lock_guard<std::mutex> lock(mu);
                requests.push_back(r);
            }
            if (ends) return;
            while (!f.stop_asked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mu);
        return requests.size();
    }
    // Calling back() on an empty vector is undefined, so the tests first wait for or check
    // count().
    SyncRequest last() {
        std::lock_guard<std::mutex> lock(mu);
        return requests.back();
    }
};

TEST(SyncFlash, StartHandsTheThreadTheRunLengthAndRunningDropsWhenItEnds) {
    // A self sync of 3 s is raised to 5, one of 60 s is cut to 20, and 0 stands for the full 20.
    // The two card requests, 20 and 60, pass through unchanged.
    struct Case {
        bool self;
        double asked, runs;
    } cases[] = {{true, 3, 5}, {true, 0, 20}, {true, 60, 20}, {false, 20, 20}, {false, 60, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.self) + " " + std::to_string(c.asked));
        FakeBody fake;
        fake.ends = true;
        SyncFlash flash(fake.body());
        SyncRequest r;
        r.self_sync = c.self;
        r.duration_s = c.asked;
        r.screen = 2;
        flash.start(r);
        ASSERT_TRUE(eventually([&] { return !flash.running.load(); }));
        ASSERT_EQ(fake.count(), 1u);
        EXPECT_EQ(fake.last().duration_s, c.runs);
        EXPECT_EQ(fake.last().screen, 2);
        // The finished thread must be joined before the next one starts.
        EXPECT_THROW(flash.start(r), std::logic_error);
        // running is already false here, yet start() refused, because what counts is the unjoined
        // thread. stop() joins it but leaves stop_asked set, so the flag is cleared by hand before
        // the next start, or a body that polls it would return at once.
        flash.stop();
        flash.stop_asked.store(false);
        flash.start(r);
        ASSERT_TRUE(eventually([&] { return fake.count() == 2; }));
    }
}

TEST(SyncFlash, StopEndsARunningThreadAndIsAnErrorFromTheThreadItself) {
    FakeBody fake;
    SyncFlash flash(fake.body());
    flash.stop();   // no thread: only the flag
    EXPECT_TRUE(flash.stop_asked.load());
    flash.stop_asked.store(false);
    // Nothing waits between start() and the check of running, so start() must have raised the flag
    // by the time it returns. The fake body then holds it up until stop_asked is set.
    flash.start({});
    EXPECT_TRUE(flash.running.load());
    flash.stop();
    EXPECT_FALSE(flash.running.load());   // joined: the body has returned

    // The error code is written on the sync thread and read here only after the outer stop() has
    // joined it, so it needs no lock. The catch has to sit inside the body, since an exception
    // that leaves a thread's function ends the whole program.
    std::error_code code;
    SyncFlash self([&code](SyncFlash& f, const SyncRequest&) {
        try {
            f.stop();
        } catch (const std::system_error& e) {
            code = e.code();
        }
    });
    self.start({});
    // Waiting for running to drop keeps the body's stop() and the outer one from working on the
    // same thread object at once.
    ASSERT_TRUE(eventually([&] { return !self.running.load(); }));   // the body has tried
    self.stop();
    EXPECT_EQ(code, std::errc::resource_deadlock_would_occur);
}

// The thread body on a virtual clock: every 2 ms sleep moves it on, and the
// desktop is looked at during the first one.
struct VirtualRun {
    // Seconds on the virtual clock. Only sleep_ms moves it, so a run of several seconds finishes
    // without real waiting and its flash count doesn't depend on the machine's load.
    double t = 0;
    int sleeps = 0;
    int stop_after = -1;   // set the stop flag after this many sleeps
    std::vector<std::string> out, err;
    std::vector<sim::Window> windows;
    std::vector<sim::SimSession> sessions;
    // The body is empty because these tests call sync_flash_thread() directly on the test's own
    // thread. The SyncFlash only carries the environment, the device id, the stop flag and the
    // flash counter.
    SyncFlash flash{[](SyncFlash&, const SyncRequest&) {}};

    explicit VirtualRun(double start) : t(start) {
        flash.env.now = [this] { return t; };
        flash.env.sleep_ms = [this](int ms) {
            // The desktop and the audio sessions are copied during the first sleep, while the
            // window is open, because both have changed by the time the call returns. A run that
            // never sleeps leaves the two copies empty.
            if (sleeps++ == 0) {
                windows = sim::machine()->windows;
                sessions = sim::audio_model()->sessions;
            }
            // sleeps has already been raised for this call, so stop_after = 1 would stop in the
            // first sleep. The default of -1 never matches.
            if (sleeps == stop_after) flash.stop_asked.store(true);
            t += ms / 1000.0;
        };
        flash.env.out = [this](const std::string& l) { out.push_back(l); };
        flash.env.err = [this](const std::string& l) { err.push_back(l); };
        // Monitors of 1920x1080 stand side by side, so number 1 spans x from 1920 to 3840. The
        // rectangles hold left, top, right and bottom, not a width and height.
        flash.env.monitor_rect = [](int n) { return qvplat::ScreenRect{1920 * n, 0, 1920 * n + 1920, 1080}; };
    }
};

const std::string speakers_id = "{0.0.0.00000000}.{5c0f0d1e-2b3a-4c5d-8e9f-0a1b2c3d4e5f}";
const std::string headset_id = "{0.0.0.00000000}.{7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}";

// Speakers (the default) and a headset.
sim::Machine with_speakers() {
    sim::Machine m = sim::basic_machine();
    sim::Endpoint speakers, headset;
    speakers.id = speakers_id;
    speakers.is_default = true;
    headset.id = headset_id;
    // Replaces whatever render endpoints the basic machine has. The headset is not the default, so
    // a beep heard there can only have been sent by its id.
    m.render = {speakers, headset};
    return m;
}

TEST(SyncFlashThread, WindowBeepAndLinesForEachKindOfRequest) {
    struct Case {
        const char* name;
        bool window, self;
        int screen;
        const char* first_line;
        const char* title;
        qvplat::ScreenRect rect;
        std::string device, beeps_on;
    } cases[] = {
        {"card window", true, false, 1,
         "card sync: flashing a test window for 4 s (white flash + beep about once a second)\n",
         "Quorvane card sync test", {60, 60, 700, 420}, "", speakers_id},
        {"card monitor", false, false, 1,
         "card sync: flashing the whole monitor (screen 1, 0 = main) for 4 s (white flash + beep about once a "
         "second)\n",
         "Quorvane sync check", {1920, 0, 3840, 1080}, headset_id, headset_id},
        {"self sync", false, true, 0,
         "self sync check: flashing the captured screen (0, 0 = main) for 5 s (white flash + beep about once a "
         "second)\n",
         "Quorvane sync check", {0, 0, 1920, 1080}, "", speakers_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::TempMachine machine(with_speakers());
        // From 50 ms before a cycle: flashes at +0.05, +1.054, +2.308, then
        // +3.8125 of the next cycle, and +4.8167 within a self sync's 5 s.
        VirtualRun run(100 * 3.7625 - 0.05);
        // An empty id means the default endpoint, which is why two of the cases expect the beep on
        // the speakers.
        run.flash.device_id = c.device;
        SyncRequest r;
        r.sync = true;
        r.card = !c.self;
        r.self_sync = c.self;
        r.sync_window = c.window;
        r.screen = c.screen;
        r.duration_s = c.self ? 5 : 4;
        sync_flash_thread(run.flash, r);

        // One line when the window opens and one at the end. The closing line has the same wording
        // for a self sync, and only its count differs: the fifth flash, at +4.8167, falls inside 5
        // s but outside 4 s.
        ASSERT_EQ(run.out.size(), 2u);
        EXPECT_EQ(run.out[0], c.first_line);
        EXPECT_EQ(run.out[1], c.self ? "card sync: done (5 flashes)\n" : "card sync: done (4 flashes)\n");
        EXPECT_TRUE(run.err.empty());
        EXPECT_EQ(run.flash.flashes.load(), c.self ? 5 : 4);

        ASSERT_FALSE(run.windows.empty());
        const sim::Window& w = run.windows.front();   // on top of the z-order
        EXPECT_EQ(w.title, c.title);
        EXPECT_EQ(w.cls, "QvCardSync");
        EXPECT_EQ(w.rect, c.rect);
        // Only the window that covers a whole monitor is a tool window; the small test window is
        // an ordinary one.
        EXPECT_EQ(w.tool_window, !c.window);
        EXPECT_TRUE(w.hides_pointer);
        EXPECT_EQ(w.content.kind, "sync_flash");
        ASSERT_EQ(run.sessions.size(), 1u);
        EXPECT_EQ(run.sessions[0].sound.kind, "sync_beeps");
        EXPECT_EQ(run.sessions[0].endpoint, c.beeps_on);
        EXPECT_EQ(run.sessions[0].state, "active");

        // Afterwards the window is gone and the beep has stopped.
        for (const auto& left : sim::machine()->windows) EXPECT_NE(left.hwnd, w.hwnd);
        // The session stays in the audio model after the beep ends, so the check is on its state
        // and not on its absence.
        EXPECT_EQ(sim::audio_model()->sessions.at(0).state, "expired");
    }
}

TEST(SyncFlashThread, FlashesWithoutABeepWhenNoDeviceTakesIt) {
    // Two ways to have no beep: no id on a machine without a usable default, and an unknown id on
    // a machine that has speakers. The second shows that a wrong id does not fall back to the
    // default endpoint.
    for (const char* device : {"", "{no-such-device}"}) {
        SCOPED_TRACE(device);
        sim::TempMachine machine(*device ? with_speakers() : sim::basic_machine());
        VirtualRun run(100 * 3.7625 - 0.05);
        run.flash.device_id = device;
        SyncRequest r;
        r.sync_window = true;
        r.duration_s = 2;
        sync_flash_thread(run.flash, r);
        ASSERT_EQ(run.err.size(), 1u);
        EXPECT_EQ(run.err[0], "card sync: no beep (the output device refused a float stream)\n");
        EXPECT_TRUE(run.sessions.empty());
        // A missing beep costs one error line and nothing else: the window still runs its 2 s and
        // shows the flashes at +0.05 and +1.054.
        ASSERT_EQ(run.out.size(), 2u);
        EXPECT_EQ(run.out[1], "card sync: done (2 flashes)\n");
    }
}

TEST(SyncFlashThread, AWindowThatCannotOpenEndsTheThreadWithItsLine) {
    sim::TempMachine machine(with_speakers());
    qvplat::fault::set("desktop.window.create");
    VirtualRun run(0);
    SyncRequest r;
    r.duration_s = 20;
    sync_flash_thread(run.flash, r);
    // The fault is global state, so it is cleared right after the call, before it can reach
    // another test.
    qvplat::fault::clear_all();
    EXPECT_EQ(run.err, std::vector<std::string>{"card sync: could not open the flash window\n"});
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.sleeps, 0);
    // Asks the live model, because run.sessions is filled only in the first sleep and would be
    // empty here in any case.
    EXPECT_TRUE(sim::audio_model()->sessions.empty());   // no beep either
}

TEST(SyncFlashThread, StopFlagEndsItEarly) {
    sim::TempMachine machine(with_speakers());
    VirtualRun run(100 * 3.7625 - 0.05);
    // The arithmetic is 600 sleeps of 2 ms. The third flash would come at +2.308, so the count of
    // 2 shows that the 20 s were cut short.
    run.stop_after = 600;   // 1.2 s in: the flashes at +0.05 and +1.054 were shown
    SyncRequest r;
    r.sync_window = true;
    r.duration_s = 20;
    sync_flash_thread(run.flash, r);
    ASSERT_EQ(run.out.size(), 2u);
    EXPECT_EQ(run.out[1], "card sync: done (2 flashes)\n");
    EXPECT_TRUE(sim::machine()->windows.empty());
}

// The loop's side, with a fake sync window that runs until stopped.
struct LoopFixture {
    SenderState st;
    FakeBody fake;
    SyncFlash flash{fake.body()};
    std::vector<std::string> lines;
    // What the anti-cheat probe returns: only 0 lets a self sync start or go on. probes counts the
    // calls, so a test can tell when the loop asked.
    int probe_answer = 0, probes = 0;
    SyncLoopSetup setup;
    LoopFixture(bool card, bool monitor_found) {
        setup.card = card;
        setup.monitor_found = monitor_found;
        // Differs from the card request's screen 1, so a test can see which of the two a request
        // took its screen from.
        setup.monitor = 2;
        setup.card_request.sync_window = true;
        setup.card_request.screen = 1;
        flash.env.out = [this](const std::string& l) { lines.push_back(l); };
    }
    SyncLoop loop() {
        // The loop works on this fixture's state through references and a captured pointer, so the
        // fixture must outlive it.
        return SyncLoop(st, flash, setup, [this] {
            ++probes;
            return probe_answer;
        });
    }
};

TEST(SyncLoop, CardSyncRequestStartsTheCardOptionsAndAStopEndsIt) {
    LoopFixture fx(true, false);
    SyncLoop loop = fx.loop();
    fx.st.self_sync_id.store(9);   // not served in capture-card mode
    loop.turn(10);
    EXPECT_EQ(fx.fake.count(), 0u);
    EXPECT_EQ(fx.st.self_sync_id.load(), 9);

    fx.st.card_sync_id.store(5);
    loop.turn(11);
    ASSERT_TRUE(eventually([&] { return fx.fake.count() == 1; }));
    const SyncRequest r = fx.fake.last();
    EXPECT_TRUE(r.card && r.sync && r.sync_window && !r.self_sync);
    EXPECT_EQ(r.screen, 1);
    EXPECT_EQ(r.duration_s, 20);
    // Taking a request puts its id back to 0, which means nothing is pending. self_sync_busy is
    // raised for a card sync too, despite its name.
    EXPECT_EQ(fx.st.card_sync_id.load(), 0);
    EXPECT_TRUE(fx.st.self_sync_busy.load());

    // A second request waits while one runs.
    fx.st.card_sync_id.store(6);
    loop.turn(12);
    EXPECT_EQ(fx.fake.count(), 1u);
    EXPECT_EQ(fx.st.card_sync_id.load(), 6);

    fx.st.sync_stop.store(true);
    // Withdraws the waiting request 6, so nothing is pending when the stop frees the thread.
    fx.st.card_sync_id.store(0);
    loop.turn(13);
    // No waiting is needed: turn() has joined the thread before it returns. It also clears
    // stop_asked, so the next request can run.
    EXPECT_FALSE(fx.flash.running.load());
    EXPECT_FALSE(fx.flash.stop_asked.load());
    EXPECT_FALSE(fx.st.sync_stop.load());
    EXPECT_FALSE(fx.st.self_sync_busy.load());
    EXPECT_EQ(fx.lines, (std::vector<std::string>{"card sync: stopped by the streaming PC\n"}));

    // A stop with nothing running says nothing.
    fx.st.sync_stop.store(true);
    loop.turn(14);
    EXPECT_FALSE(fx.st.sync_stop.load());
    EXPECT_EQ(fx.lines.size(), 1u);
    EXPECT_EQ(fx.probes, 0);
}

TEST(SyncLoop, SelfSyncStartsOnTheCapturedMonitorOnlyWithoutAntiCheat) {
    // A probe answer of -1 refuses just as 1 does, so an unclear result counts as a running
    // service. A captured monitor that was not found refuses as well, even with a probe answer of
    // 0.
    struct Case {
        bool monitor_found;
        int probe;
        bool starts;
    } cases[] = {{true, 0, true}, {true, 1, false}, {true, -1, false}, {false, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.monitor_found) + " " + std::to_string(c.probe));
        LoopFixture fx(false, c.monitor_found);
        fx.probe_answer = c.probe;
        SyncLoop loop = fx.loop();
        fx.st.card_sync_id.store(4);   // not served outside capture-card mode
        fx.st.self_sync_id.store(7);
        loop.turn(100);
        // The id is used up even when the start is refused, so later turns don't try it again and
        // repeat the line.
        EXPECT_EQ(fx.st.self_sync_id.load(), 0);
        EXPECT_EQ(fx.st.card_sync_id.load(), 4);
        if (!c.starts) {
            EXPECT_EQ(fx.lines, (std::vector<std::string>{
                                    "self sync check: not started (id 7): an anti-cheat service may be running\n"}));
            EXPECT_FALSE(fx.flash.running.load());
            continue;
        }
        ASSERT_TRUE(eventually([&] { return fx.fake.count() == 1; }));
        const SyncRequest r = fx.fake.last();
        EXPECT_TRUE(r.self_sync && r.sync && !r.card && !r.sync_window);
        EXPECT_EQ(r.screen, 2);
        EXPECT_EQ(r.duration_s, 20);
        EXPECT_TRUE(fx.lines.empty());
    }
}

TEST(SyncLoop, SelfSyncGuardStopsForAntiCheatOrTheTimeLimit) {
    struct Case {
        const char* name;
        double at;
        int probe;
        const char* line;
    } cases[] = {
        {"anti-cheat at the next check", 101.0, 1, "self sync check: stopped (an anti-cheat service may be running)\n"},
        {"time limit", 122.5, 0, "self sync check: stopped (the time limit passed)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopFixture fx(false, true);
        SyncLoop loop = fx.loop();
        fx.st.self_sync_id.store(7);
        loop.turn(100);
        // The fake body ends only when asked, so whatever stops it below must come from the guard.
        ASSERT_TRUE(fx.flash.running.load());
        loop.turn(100.5);   // not yet a second: no probe
        // The one probe so far is the one made before the start at 100.
        EXPECT_EQ(fx.probes, 1);
        EXPECT_TRUE(fx.flash.running.load());
        fx.probe_answer = c.probe;
        loop.turn(c.at);
        EXPECT_FALSE(fx.flash.running.load());
        EXPECT_EQ(fx.lines, (std::vector<std::string>{c.line}));
        // The guard is off now: a later anti-cheat service says nothing more.
        fx.probe_answer = 1;
        loop.turn(c.at + 5);
        EXPECT_EQ(fx.lines.size(), 1u);
    }
}

TEST(SyncLoop, SetupFromTheCommandLine) {
    SenderSettings s;
    s.card = true;
    s.card_sync_window = true;
    s.card_monitor_given = true;
    // The two numbers differ so that a mix-up would show: screen_number goes into the card
    // request, monitor into the setup used for a self sync.
    s.screen_number = 2;
    s.monitor = 1;
    const SyncLoopSetup setup = sync_loop_setup(s, true);
    EXPECT_TRUE(setup.card && setup.monitor_found);
    EXPECT_EQ(setup.monitor, 1);
    const SyncRequest r = card_sync_request(setup);
    EXPECT_TRUE(r.card && r.sync && r.sync_window && r.card_monitor && !r.self_sync);
    EXPECT_EQ(r.screen, 2);
    EXPECT_EQ(r.duration_s, 20);
}

}  // namespace
