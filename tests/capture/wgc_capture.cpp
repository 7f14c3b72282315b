// Window and monitor capture over the window-capture stand-in: the system
// checks, session options, the capture-rate modes, pool recreation, notes,
// the watch timeline on an injected clock, and the window's state.
#include "capture/wgc_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "capture/capture_notes.h"
#include "tests/capture/support/capture_env.h"

namespace {

using qvtest::kGameHwnd;
namespace sim = qvplat::sim;

// device, latest and counter come from the base fixture and are handed to each capture a test
// opens, so two captures opened in one test write to the same latest slot and counter.
class WgcCapture : public qvtest::CaptureEnv {
protected:
    // With defer left false the capture runs at once; with true it is only built, and the first
    // unpaused watch call starts it, which lets the timing tests choose the moment.
    std::unique_ptr<qvcap::Cap> window_cap(bool defer = false) {
        return qvcap::start_window_capture(kGameHwnd, device, latest, counter, defer);
    }
    // Reads the current faults, changes them and writes the whole set back, so a fault set earlier
    // in a test stays on until a later change clears it. The ASSERT inside returns from this
    // helper only, not from the calling test.
    void faults(const std::function<void(sim::CaptureFaults&)>& change) {
        auto f = sim::capture_faults();
        change(f);
        ASSERT_EQ(sim::set_capture_faults(f), qvplat::Err::ok);
    }
};

// An unreadable build, 0, is not refused by itself: the capture is tried, and only a missing class
// then counts as a Windows that is too old. On a known new build such as 22631 the same missing
// class is an ordinary start failure, reported with its code, and the too-old flag stays false.
TEST_F(WgcCapture, SystemChecks) {
    struct Case {
        const char* what;
        std::uint32_t build;
        bool class_not_registered;
        bool starts, too_old;
        std::string err;
    } cases[] = {
        {"old build", 17763, false, false, true, "Quorvane needs Windows 10 version 1903 or newer.\n"},
        {"first build that has it", 18362, false, true, false, ""},
        {"unreadable build", 0, false, true, false, ""},
        {"unreadable build, class missing", 0, true, false, true, "Quorvane needs Windows 10 version 1903 or newer.\n"},
        {"new build, class missing", 22631, true, false, false, "capture start failed 0x80040154: Class not registered\n"},
    };
    for (auto& c : cases) {
        // The flag is shared state that outlives a call. Without this reset the true from the
        // first row could leak into the second, which expects false.
        qvcap::os_too_old() = false;
        sim::set_os_build(c.build);
        // Written on every row, false included, so the missing class of one row does not carry
        // over to the next.
        faults([&](sim::CaptureFaults& f) { f.class_not_registered = c.class_not_registered; });
        testing::internal::CaptureStderr();
        auto cap = window_cap(true);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cap != nullptr, c.starts) << c.what;
        EXPECT_EQ(qvcap::os_too_old().load(), c.too_old) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(qvcap::os_build_number(), c.build);
    }
}

TEST_F(WgcCapture, WithoutBorderControlWindowsRunWithOneNoteAndMonitorsFallBack) {
    // The border note appears once, however many captures start, so its memory is cleared first in
    // case an earlier test in this process has already used it up.
    qvcap::reset_border_note_for_test();
    faults([](sim::CaptureFaults& f) { f.no_session3 = true; });
    testing::internal::CaptureStderr();
    auto a = window_cap(true);
    auto b = window_cap(true);
    const auto monitor = qvplat::monitors()[0].handle;
    // A monitor capture gives up where the border can't be turned off, while a window capture goes
    // on with it. The exact text compared below shows that this refusal prints no line of its own.
    auto m = qvcap::start_monitor_capture(monitor, device, latest, counter, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(m);
    EXPECT_EQ(err, "note: this Windows shows a yellow capture border (border-off needs Windows 11)\n");

    // Both faults change in one step, so the next refusal can only come from the unsupported
    // monitor and not from the missing border control.
    faults([](sim::CaptureFaults& f) {
        f.no_session3 = false;
        f.monitor_unsupported = true;
    });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qvcap::start_monitor_capture(monitor, device, latest, counter, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "unsupported falls back without a word";
    faults([](sim::CaptureFaults& f) { f.monitor_unsupported = false; });
    EXPECT_TRUE(qvcap::start_monitor_capture(monitor, device, latest, counter, false));
    testing::internal::CaptureStderr();
    // Neither handle belongs to a monitor. Two failed calls share one expected line, so the
    // message is not repeated for each failure.
    EXPECT_FALSE(qvcap::start_monitor_capture(0, device, latest, counter, false));
    EXPECT_FALSE(qvcap::start_monitor_capture(999, device, latest, counter, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "monitor capture unavailable 0x80070057: using DXGI duplication\n");
}

TEST_F(WgcCapture, LiveWindowPicturesCountUp) {
    // In mode 0 pictures arrive through the capture's handler, with no watch or poll call from the
    // test.
    qvcap::capture_settings().mode = 0;
    auto cap = window_cap();
    ASSERT_TRUE(cap);
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() >= 1; }));
    auto first = shown_counter();
    ASSERT_TRUE(first);
    // Compares what the pictures show rather than how many came: a capture that delivered the same
    // image again and again would raise frame_count but fail here.
    ASSERT_TRUE(eventually([&] {
        auto now = shown_counter();
        return now && *now > *first;
    }));
    EXPECT_GE(counter.load(), 2u);
    // Handlers fill latest on their own threads, so taking a picture and reading its size need the
    // device lock. Being declared after cap, the lock is released before cap is destroyed.
    qvplat::gpu::DeviceLockGuard lock(device->multithread());
    EXPECT_TRUE(latest.take(true));
    EXPECT_EQ(latest.read.width, 320u);
}

// In mode 3 one prepared session yields one picture, and the next needs a new preparation.
TEST_F(WgcCapture, ModeNoneDeliversOnePicturePerPreparation) {
    qvcap::capture_settings().mode = 3;
    auto cap = window_cap();
    ASSERT_TRUE(cap);
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() == 1; }));
    auto pool = cap->pool();
    // Waiting for five produced frames proves that the source kept running. Without it a count of
    // 1 could just mean that no second frame had been offered yet.
    ASSERT_TRUE(eventually([&] { return pool->produced_count() >= 5; }));
    EXPECT_EQ(latest.frame_count.load(), 1u) << "nothing due after the first";
    cap->stop();
    // The order is stop, prepare, start: the new preparation is what allows the second picture.
    ASSERT_TRUE(cap->prepare_session());
    cap->start();
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() == 2; }));
    // Fetched again after the preparation, so the count read next belongs to the pool now in use.
    pool = cap->pool();
    ASSERT_TRUE(eventually([&] { return pool->produced_count() >= 5; }));
    EXPECT_EQ(latest.frame_count.load(), 2u);
}

// No mode is set, so this relies on the settings the fixture leaves in place, under which a
// picture is copied only when poll_frame is called.
TEST_F(WgcCapture, LazyModePollsOncePerTick) {
    auto cap = window_cap();
    ASSERT_TRUE(cap);
    auto pool = cap->pool();
    ASSERT_TRUE(eventually([&] { return pool->produced_count() >= 1; }));
    EXPECT_EQ(latest.frame_count.load(), 0u) << "no handler in the lazy mode";
    // The lock is held to the end of the test, across the wait for the second frame too, so the
    // producer has to be able to advance without it.
    qvplat::gpu::DeviceLockGuard lock(device->multithread());
    cap->poll_frame(5);
    EXPECT_EQ(latest.frame_count.load(), 1u);
    // The single buffer came back; wait for the next frame, then poll the same tick.
    ASSERT_TRUE(eventually([&] { return pool->produced_count() >= 2; }));
    // Tick 5 has been used, so polling 5 again or the older 4 adds nothing although a frame is
    // waiting; tick 6 takes that frame and the count becomes 2.
    cap->poll_frame(5);
    cap->poll_frame(4);
    EXPECT_EQ(latest.frame_count.load(), 1u);
    cap->poll_frame(6);
    EXPECT_EQ(latest.frame_count.load(), 2u);
}

TEST_F(WgcCapture, ContentSizeChangeRecreatesThePoolAndKeepsDelivering) {
    qvcap::capture_settings().mode = 0;
    auto cap = window_cap();
    ASSERT_TRUE(cap);
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() >= 1; }));
    ASSERT_EQ(sim::move_window(kGameHwnd, {0, 0, 400, 240}), qvplat::Err::ok);
    auto pool = cap->pool();
    ASSERT_TRUE(eventually([&] { return pool->recreate_count() >= 1; }));
    // The recreation shows before a picture of the new size has been copied, so the size is waited
    // for separately, under the lock that guards latest.write.
    ASSERT_TRUE(eventually([&] {
        qvplat::gpu::DeviceLockGuard lock(device->multithread());
        return latest.write.width == 400u && latest.write.height == 240u;
    }));
    // At least three more pictures must follow. The recreation count still being 1 then shows that
    // one resize costs one new pool, not one per frame.
    const auto n = latest.frame_count.load();
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() > n + 2; }));
    EXPECT_EQ(pool->recreate_count(), 1u);
    // A change of the height alone is a new size too.
    ASSERT_EQ(sim::move_window(kGameHwnd, {0, 0, 400, 300}), qvplat::Err::ok);
    ASSERT_TRUE(eventually([&] {
        qvplat::gpu::DeviceLockGuard lock(device->multithread());
        return latest.write.width == 400u && latest.write.height == 300u;
    }));
    EXPECT_EQ(pool->recreate_count(), 2u);
}

TEST_F(WgcCapture, ANoteStopsCopiesAndTakes) {
    qvcap::capture_settings().mode = 0;
    auto cap = window_cap();
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() >= 1; }));
    // From here new frames are not copied and take refuses, but the picture already pending is
    // kept: pending stays 1.
    latest.note = qvcap::note_lost;
    {
        qvplat::gpu::DeviceLockGuard lock(device->multithread());
        EXPECT_EQ(latest.pending.load(), 1);
        EXPECT_FALSE(latest.take(true));
    }
    const auto n = latest.frame_count.load();
    auto pool = cap->pool();
    // At least three frames are produced after this point, yet at most one may be counted. With n
    // = 4, a count of 5 passes and 6 fails.
    const auto produced = pool->produced_count();
    ASSERT_TRUE(eventually([&] { return pool->produced_count() >= produced + 3; }));
    EXPECT_LE(latest.frame_count.load(), n + 1) << "a handler already past the note check may finish";
    latest.note = nullptr;
    qvplat::gpu::DeviceLockGuard lock(device->multithread());
    // take(false) refuses while the picture is pending and does not use it up, as the successful
    // take(true) after it shows.
    EXPECT_FALSE(latest.take(false));
    EXPECT_TRUE(latest.take(true));
    EXPECT_FALSE(latest.take(true)) << "nothing pending after a take";
}

// Runs watch on an injected clock from `t` in 1/60 s steps until `until`,
// collecting the times at which it answered 2 or 3 after a 1.
struct Timeline {
    // Seconds since the start of the run, that is t minus 100.
    std::vector<double> failures;
    // Stays -1 until watch first answers 3.
    double first_three = -1;
};

TEST_F(WgcCapture, WatchTimelineWithAStalledProducer) {
    faults([](sim::CaptureFaults& f) { f.stalled = true; });
    auto cap = window_cap(true);
    ASSERT_TRUE(cap);
    // The handlers read the clock on their own threads.
    std::atomic<double> clock{100.0};
    cap->set_clock_for_test([&] { return clock.load(); });
    double t = 100.0;
    testing::internal::CaptureStderr();
    Timeline tl;
    int prev = -1;
    std::int64_t tick = 0;
    // The run covers 13 s, enough for the failure near 12 s and too short for a sixth near 14.5 s.
    for (; t < 113.0; t += 1.0 / 60, ++tick) {
        // Set before watch is called, so the handlers' clock and the time passed in agree.
        clock = t;
        const int r = cap->watch(false, t, tick);
        // Only the step from running to stopped is recorded; the further 2s or 3s answered while
        // the capture waits to be re-armed belong to the same failure.
        if ((r == 2 || r == 3) && !cap->started() && prev != 2 && prev != 3) tl.failures.push_back(t - 100.0);
        if (r == 3 && tl.first_three < 0) tl.first_three = t - 100.0;
        // A started capture is remembered as 1 whatever watch answered, so its next stop counts as
        // a new failure.
        prev = cap->started() ? 1 : r;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(tl.failures.size(), 5u);
    // About 2, 4.5, 7, 9.5 and 12 s: 2 s without a picture, then re-armed
    // 0.5 s later; each step lands on the next 1/60 s tick of the loop.
    EXPECT_NEAR(tl.failures[0], 2.0, 0.04);
    // The gap is 2 s of waiting plus the 0.5 s hold. Both can end a tick late, and 0.07 leaves
    // room for about four ticks of 1/60 s.
    for (int i = 1; i < 5; ++i) EXPECT_NEAR(tl.failures[i] - tl.failures[i - 1], 2.5, 0.07) << "failure " << i;
    // Exact equality of doubles holds because both values are computed from the same t in the same
    // pass. The fourth failure, near 9.5 s, is still short of 10 s.
    EXPECT_EQ(tl.first_three, tl.failures[4]) << "the fifth failure is the first with 3 re-arms and 10 s";
    EXPECT_EQ(err, "capture not running: WGC delivered no first picture\n");

    // A picture resets the count.
    faults([](sim::CaptureFaults& f) { f.stalled = false; });
    qvcap::capture_settings().mode = 0;
    int r = -1;
    for (int i = 0; i < 5000 && r != 0; ++i, t += 1.0 / 60, ++tick) {
        clock = t;
        r = cap->watch(false, t, tick);
        // The injected clock needs no real time, but the producer's threads do. The sleep gives
        // them a chance to deliver, and the 5000 passes bound the wait.
        if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cap->rearm_count(), 0);
}

TEST_F(WgcCapture, PausedWindowReArmsHalfASecondLaterAMonitorAtOnce) {
    auto cap = window_cap(true);
    double t = 50.0;
    cap->set_clock_for_test([&] { return t; });
    EXPECT_EQ(cap->watch(false, t, 0), 1);
    EXPECT_TRUE(cap->started());
    EXPECT_EQ(cap->watch(true, t, 1), 2);
    EXPECT_FALSE(cap->started());
    // Kept to show that a pause followed by a re-arm goes on with the same generation.
    const auto gen = cap->generation();
    t += 0.1;  // the pause ends: the hold runs from here
    EXPECT_EQ(cap->watch(false, t, 2), 1);
    EXPECT_FALSE(cap->started());
    // The hold began at 50.1, so 50.55 is 0.45 s in and too early; the next step reaches 50.61,
    // past the half second, and the capture starts.
    t += 0.45;
    EXPECT_EQ(cap->watch(false, t, 3), 1);
    EXPECT_FALSE(cap->started());
    t += 0.06;
    EXPECT_EQ(cap->watch(false, t, 4), 1);
    EXPECT_TRUE(cap->started());
    EXPECT_EQ(cap->generation(), gen);

    auto mon = qvcap::start_monitor_capture(qvplat::monitors()[0].handle, device, latest, counter, true);
    ASSERT_TRUE(mon);
    mon->set_clock_for_test([&] { return t; });
    // Starts the deferred monitor capture, so that the pause after it has something to stop.
    mon->watch(false, t, 4);
    EXPECT_EQ(mon->watch(true, t, 5), 2);
    t += 0.01;
    mon->watch(false, t, 6);
    EXPECT_TRUE(mon->started());
}

TEST_F(WgcCapture, WindowStateAndClosed) {
    qvcap::capture_settings().mode = 0;
    auto cap = window_cap();
    ASSERT_TRUE(cap);
    // The rows build on each other: the window is still minimised when the privacy row runs, which
    // is what proves the order of the two, and the last row undoes both.
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* want;
    } cases[] = {
        {"as it is", [] {}, nullptr},
        {"minimised", [] { sim::set_window_minimised(kGameHwnd, true); }, "minimised"},
        {"privacy beats minimised", [] { sim::set_window_affinity(kGameHwnd, 0x11); }, "privacy-blocked"},
        {"back", [] {
             sim::set_window_affinity(kGameHwnd, 0);
             sim::set_window_minimised(kGameHwnd, false);
         }, nullptr},
    };
    for (auto& c : cases) {
        c.change();
        const char* s = qvcap::window_capture_state(kGameHwnd, cap.get());
        EXPECT_STREQ(s == nullptr ? "(none)" : s, c.want == nullptr ? "(none)" : c.want) << c.what;
    }
    EXPECT_STREQ(qvcap::window_capture_state(0, nullptr), "closed");
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() >= 1; }));
    ASSERT_EQ(sim::close_window(kGameHwnd), qvplat::Err::ok);
    // No capture is passed, so the answer has to come from the window itself and not from a Closed
    // event.
    EXPECT_STREQ(qvcap::window_capture_state(kGameHwnd, nullptr), "closed");
    ASSERT_TRUE(eventually([&] { return cap->closed(); })) << "the item raises Closed";
    // Once the item has closed, watch answers 2 and leaves the capture stopped.
    EXPECT_EQ(cap->watch(false, 1.0, 1), 2);
    EXPECT_FALSE(cap->started());
}

}  // namespace
