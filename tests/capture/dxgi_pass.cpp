// The duplication thread's passes on an injected clock: the copy decision on
// scripted frames, pointer-only frames, protected content, no game in front,
// the mode and retry lines; and the compositor mode over the simulated
// desktop with its pointer and faults.
#include "capture/dxgi_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "capture/capture_notes.h"
#include "capture/capture_settings.h"
#include "platform/system/clock.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/content.h"
#include "platform/sim/control.h"

namespace {

namespace dup = qvplat::capture;
using qvplat::sim::Machine;
using qvplat::sim::Window;

// Clock ticks per second for scripted present times: 10.5 s becomes 105,000,000 ticks. The tests
// compare these times with live_since, which is in seconds.
constexpr double kFreq = 10'000'000.0;

// Each row gives, in order: protected, live, held, first frame, new content, present time and live
// since. Protected or held refuses at once. When live, the first frame is always taken, and later
// content only if presented at or after live since: 10.0 passes against 10, 9.9 does not.
TEST(CopyDecision, Table) {
    struct Case {
        const char* what;
        qvcap::CopyCase c;
        bool accepting_before;
        bool copy, accepting_after;
    } cases[] = {
        {"protected", {true, true, false, true, true, 11, 10}, true, false, false},
        {"held, new content", {false, true, true, false, true, 11, 10}, true, false, false},
        {"not live, first", {false, false, false, true, false, 0, 10}, true, false, false},
        {"not live, nothing new", {false, false, false, false, false, 0, 10}, true, false, true},
        {"live, first", {false, true, false, true, false, 0, 10}, false, true, true},
        {"live, new content after live since", {false, true, false, false, true, 10.5, 10}, false, true, true},
        {"live, new content at live since", {false, true, false, false, true, 10.0, 10}, false, true, true},
        {"live, new content before live since", {false, true, false, false, true, 9.9, 10}, true, false, false},
        {"live, new content without present time", {false, true, false, false, true, 0, 10}, true, false, false},
        {"live, pointer only, accepting", {false, true, false, false, false, 0, 10}, true, true, true},
        {"live, pointer only, not accepting", {false, true, false, false, false, 0, 10}, false, false, false},
    };
    for (auto& k : cases) {
        // The flag is both input and output. It remembers whether the last content was accepted,
        // and a pointer-only frame follows it: after a refused picture, copying for the pointer
        // would bring that refused picture in.
        bool accepting = k.accepting_before;
        EXPECT_EQ(qvcap::copy_decision(k.c, accepting), k.copy) << k.what;
        EXPECT_EQ(accepting, k.accepting_after) << k.what;
    }
}

// The window has the size of the whole small monitor, so its counter can be read from the captured
// picture starting at the first pixel.
Window game_window() {
    Window w;
    w.hwnd = 10;
    w.pid = 5000200;
    w.cls = "UnityWndClass";
    w.rect = {0, 0, 320, 180};
    w.content = {"counter", 3, 60, 0};
    return w;
}

// Window 11 is there to be put in front as something that is no game; the game window 10 has the
// foreground at the start.
Machine small_desktop() {
    Machine m = qvplat::sim::basic_machine();
    m.adapters[0].outputs[0].rect = {0, 0, 320, 180};
    m.adapters[0].outputs[0].content = {"solid", 0, 60, 0x202020};
    Window notes;
    notes.hwnd = 11;
    notes.pid = 5000201;
    notes.cls = "Notepad";
    notes.rect = {0, 0, 10, 10};
    m.windows = {game_window(), notes};
    m.foreground = 10;
    return m;
}

class DxgiPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<qvplat::sim::TempMachine>(small_desktop());
        ASSERT_EQ(qvplat::gpu::Device::create(0, device_), 0u);
        device_->multithread().set_multithread_protected(true);
        auto& s = qvcap::capture_settings();
        // Mode 0 makes every frame due at once, so tests that do not set another mode are free of
        // pacing.
        s.mode = 0;
        s.pointer = true;
        s.hold_early = false;
        s.grid_anchor = 0.0;
        frames_ = std::make_shared<dup::ScriptedFrames>();
        record_.phase = 2;  // live
        // Divides the scripted times: a present time of 9.9 is from before the capture went live,
        // 10.1 from after.
        record_.live_since = 10.0;
    }
    // The settings are shared by all tests in the process, and tests here change the mode and turn
    // the pointer off.
    void TearDown() override {
        auto& s = qvcap::capture_settings();
        s.mode = 4;
        s.pointer = true;
    }

    // Builds a pass on the fixture's record, picture and counters. Its duplicate callback reads
    // frames_, desc_ and refuse_ when it is called, not when the pass is made, so a test can
    // change them before the next duplication.
    qvcap::DxgiPass make_pass(bool whole = false) {
        qvcap::DxgiWorker w;
        w.record = &record_;
        w.device = device_.get();
        w.latest = &latest_;
        w.frame_counter = &counter_;
        w.show_whole_screen = whole;
        w.print = [this](const std::string& l) { lines_.push_back(l); };
        w.duplicate = [this](std::unique_ptr<dup::Duplication>& d) -> std::uint32_t {
            // Counted before the refusal, so duplicate_calls_ holds attempts and not successes.
            ++duplicate_calls_;
            if (refuse_ > 0) {
                --refuse_;
                return 0x80070005u;
            }
            // Every duplication gets the same queue, so frames not yet read survive the loss of
            // one duplication and reach the next.
            d = dup::Duplication::scripted(frames_, desc_);
            return 0;
        };
        return qvcap::DxgiPass(std::move(w));
    }

    // A frame presented at `present` seconds (0: none), painted `bgra`.
    void push(double present, std::uint32_t bgra, bool mouse = false, bool prot = false) {
        dup::ScriptedFrame f;
        f.info.last_present_time = static_cast<std::int64_t>(present * kFreq);
        // A present time of 0 with no accumulated frames stands for a frame that brings only a
        // pointer change and no new desktop content.
        f.info.accumulated_frames = present != 0 ? 1 : 0;
        f.info.protected_masked_out = prot;
        if (mouse) {
            f.info.last_mouse_update_time = 1;
            // The pointer is hidden, so nothing is drawn over the painted colour that shown()
            // reads back.
            f.info.pointer_visible = false;
        }
        f.bgra = bgra;
        frames_->push(std::move(f));
    }

    // Reads the first pixel as one 32-bit value, which is enough because a scripted frame has a
    // single colour. The picture must have been made by an earlier copy.
    std::uint32_t shown() const {
        std::uint32_t v = 0;
        std::memcpy(&v, latest_.write.texture->slice(0), 4);
        return v;
    }

    // Runs passes until the queue is empty (one frame a pass), 0.1 s apart.
    void drain(qvcap::DxgiPass& pass) {
        // Makes at least one pass even on an empty queue. The limit of 20 ends the loop when a
        // pass leaves its frames in the queue, as a held one does.
        for (int i = 0; i < 20 && (frames_->size() > 0 || i == 0); ++i) {
            pass.run_once(now_);
            now_ += 0.1;
        }
    }

    // Declared before the device so that it is destroyed after it; members go in reverse order.
    std::unique_ptr<qvplat::sim::TempMachine> sim_;
    std::shared_ptr<qvplat::gpu::Device> device_;
    std::shared_ptr<dup::ScriptedFrames> frames_;
    // Width, height and the refresh rate as a fraction, which the mode line prints as
    // "refresh=60/1 mode=64x48".
    dup::DuplicationDesc desc_{64, 48, 60, 1};
    qvcap::DxgiCapture record_;
    qvcap::Latest latest_;
    std::atomic<std::uint64_t> counter_{0};
    std::vector<std::string> lines_;
    int duplicate_calls_ = 0;
    int refuse_ = 0;
    // The injected clock starts well after live_since, and tests move it by hand, so waits are
    // checked without sleeping.
    double now_ = 20.0;
};

TEST_F(DxgiPassTest, FirstFrameThenOnlyFramesPresentedSinceLive) {
    auto pass = make_pass();
    push(9.9, 0xFF000001);  // the first after the duplication: shown though older
    push(9.95, 0xFF000002); // older than live since: not shown
    push(0, 0xFF000003, true);  // pointer only, after a refused frame: not copied
    push(10.1, 0xFF000004);
    drain(pass);
    EXPECT_EQ(shown(), 0xFF000004u);
    // The first and fourth frames were copied. The second was refused as too old, and the third
    // carried only a pointer change after that refusal.
    EXPECT_EQ(latest_.frame_count.load(), 2u);
    EXPECT_EQ(counter_.load(), 2u);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "dxgi: refresh=60/1 mode=64x48\n");

    // A pointer-only frame now that content is accepted: copied, but not a new frame.
    const auto captured = qvcap::captured_frames().load();
    push(0, 0xFF000005, true);
    drain(pass);
    EXPECT_EQ(shown(), 0xFF000005u);
    // The picture's count rises for every copy, pointer changes included, while the frame counter
    // and the captured total rise only for new desktop content.
    EXPECT_EQ(latest_.frame_count.load(), 3u);
    EXPECT_EQ(counter_.load(), 2u);
    EXPECT_EQ(qvcap::captured_frames().load(), captured);

    // With the pointer off the same frame is not copied.
    qvcap::capture_settings().pointer = false;
    push(0, 0xFF000006, true);
    drain(pass);
    EXPECT_EQ(shown(), 0xFF000005u);
}

TEST_F(DxgiPassTest, ProtectedContentCopiesNothing) {
    auto pass = make_pass();
    // Both times are later than live_since, so the protection mark alone keeps these frames out.
    push(10.5, 0xFF000001, false, true);
    push(10.6, 0xFF000002, false, true);
    drain(pass);
    EXPECT_EQ(latest_.frame_count.load(), 0u);
    EXPECT_EQ(record_.protected_content.load(), 1);
    EXPECT_STREQ(qvcap::dxgi_capture_reason(&record_), "protected content (display capture)");
    push(10.7, 0xFF000003);
    drain(pass);
    // The first frame without the mark clears the flag and is copied in the same go, so no
    // separate reset is needed.
    EXPECT_EQ(record_.protected_content.load(), 0);
    EXPECT_EQ(shown(), 0xFF000003u);
}

TEST_F(DxgiPassTest, HeldPhaseMakesNoDuplicationAndCopiesNothing) {
    // An odd phase is held.
    record_.phase = 3;
    auto pass = make_pass();
    push(30.0, 0xFF000001);
    // The result is the wait in milliseconds before the next pass. A held pass waits briefly and
    // neither duplicates nor takes the queued frame.
    EXPECT_EQ(pass.run_once(now_), 2);
    EXPECT_EQ(duplicate_calls_, 0);
    EXPECT_EQ(frames_->size(), 1u);
    // The phase goes to 4 and live since to 25.0, so the waiting frame from 30.0 is new enough as
    // well as first.
    qvcap::dup_pause_set(record_, false, 25.0);
    drain(pass);
    EXPECT_EQ(shown(), 0xFF000001u) << "the first frame once live";
}

TEST_F(DxgiPassTest, NoGameInFrontNoDuplication) {
    qvplat::sim::set_foreground(11);
    auto pass = make_pass();
    push(10.5, 0xFF000001);
    // The foreground is checked before a duplication is made, so with another program in front the
    // output is never opened, and the pass only sets the note and waits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pass.run_once(now_ + i), 2);
    EXPECT_EQ(duplicate_calls_, 0);
    EXPECT_STREQ(latest_.note.load(), "not a game in front");
    // Showing the whole screen needs no game.
    latest_.note = nullptr;
    auto whole = make_pass(true);
    drain(whole);
    // The one call comes from the whole-screen pass; the first pass made none.
    EXPECT_EQ(duplicate_calls_, 1);
    EXPECT_EQ(shown(), 0xFF000001u);
}

TEST_F(DxgiPassTest, RefusedDuplicationsSayOnceAndRetryEveryHalfSecond) {
    refuse_ = 3;
    auto pass = make_pass();
    // Attempts at 20.0, 20.5 and 21.0 are all refused and each asks for a wait of 500 ms. Only the
    // first prints the line, or a long outage would fill the log.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pass.run_once(now_ + 0.5 * i), 500);
    EXPECT_EQ(record_.lost.load(), 1);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "display capture unavailable (0x80070005): retrying every 0.5 s\n");
    // The refusals are used up, so this attempt succeeds, clears lost and prints the mode line.
    pass.run_once(now_ + 2);
    EXPECT_TRUE(pass.has_duplication());
    EXPECT_EQ(record_.lost.load(), 0);
    EXPECT_EQ(lines_.back(), "dxgi: refresh=60/1 mode=64x48\n");
}

TEST_F(DxgiPassTest, ModeLineAgainOnlyWhenTheRefreshChanges) {
    auto pass = make_pass();
    pass.run_once(now_);
    // Takes the duplication through one loss: the first pass reads the access-lost result and
    // drops the duplication, the second makes a new one with whatever desc_ holds by then.
    auto lost = [&] {
        dup::ScriptedFrame f;
        f.result = dup::dxgi_error_access_lost;
        frames_->push(f);
        pass.run_once(now_ += 0.1);
        EXPECT_FALSE(pass.has_duplication());
        EXPECT_EQ(record_.lost.load(), 1);
        pass.run_once(now_ += 0.1);
    };
    // Only the size changes here and the refresh stays 60/1, so no line is printed. The next
    // change, to 144/1, prints one, which then also shows the new size.
    desc_ = {128, 96, 60, 1};
    lost();
    desc_ = {128, 96, 144, 1};
    lost();
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "dxgi: refresh=60/1 mode=64x48\n");
    EXPECT_EQ(lines_[1], "dxgi: refresh=144/1 mode=128x96\n");
}

TEST_F(DxgiPassTest, PacedModeWaitsForTheGrid) {
    auto& s = qvcap::capture_settings();
    s.mode = 4;
    // With the anchor at 20.0 and 30 frames a second, the middles of the intervals lie at 20.0167,
    // 20.05 and so on.
    s.grid_anchor = 20.0;
    s.frame_rate = 30.0;
    auto pass = make_pass();
    push(20.001, 0xFF000001);
    push(20.002, 0xFF000002);
    pass.run_once(20.0);  // makes the duplication
    pass.run_once(20.0);  // first frame: copied, next due 20 + 0.5/30
    EXPECT_EQ(shown(), 0xFF000001u);
    // From 20.001 to the due time 20.0167 are 15.67 ms, rounded up to 16 so that the pass does not
    // wake just before it. The second frame stays queued meanwhile.
    EXPECT_EQ(pass.run_once(20.001), 16) << "sleeps until the middle of the frame interval";
    EXPECT_EQ(frames_->size(), 1u);
    pass.run_once(20.02);
    EXPECT_EQ(shown(), 0xFF000002u);
}

TEST_F(DxgiPassTest, EarlyFramesStayInThePoolOnlyWhenHeld) {
    auto& s = qvcap::capture_settings();
    s.mode = 2;   // the middle of each frame interval
    s.grid_anchor = 20.0;
    s.frame_rate = 30.0;
    for (const bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "hold early frames" : "take and drop early frames");
        s.hold_early = hold;
        // The new queue has to be in place before the pass duplicates, since the callback picks up
        // frames_ at that moment. The new pass also starts without a due time from the round
        // before.
        frames_ = std::make_shared<dup::ScriptedFrames>();
        auto pass = make_pass();
        push(20.001, 0xFF000001);
        pass.run_once(20.0);   // the duplication and its first frame; next due 20 + 0.5/30
        ASSERT_EQ(shown(), 0xFF000001u);
        push(20.005, 0xFF000002);
        // At 20.006 the due time 20.0167 is 10.67 ms away, which rounds up to 11.
        const int ms = pass.run_once(20.006);
        if (hold) {
            EXPECT_EQ(ms, 11) << "waits for the due time";
            EXPECT_EQ(frames_->size(), 1u) << "the early frame stays";
        } else {
            EXPECT_EQ(frames_->size(), 0u) << "the early frame is taken";
        }
        EXPECT_EQ(shown(), 0xFF000001u);   // and never shown
        // Once due, the pool's oldest frame goes out: the held one, else the next.
        push(20.02, 0xFF000003);
        pass.run_once(20.02);
        // When held, frame 2 is still the oldest in the queue and goes out first, with frame 3
        // left behind it. Otherwise frame 2 was already used up, and frame 3 is next.
        EXPECT_EQ(shown(), hold ? 0xFF000002u : 0xFF000003u);
    }
    s.hold_early = false;
}

TEST_F(DxgiPassTest, HeldPhaseGoesOnOnlyToClearProtectedOrRetryALostDuplication) {
    auto pass = make_pass();
    push(10.5, 0xFF000001, false, true);
    drain(pass);
    ASSERT_EQ(record_.protected_content.load(), 1);
    // The record is live already, so this changes nothing; the next call is the step from phase 2
    // to 3.
    qvcap::dup_pause_set(record_, false, now_);
    qvcap::dup_pause_set(record_, true, now_);   // held from here
    ASSERT_EQ(record_.phase.load() & 1u, 1u);

    // Protected with a duplication: the held pass still reads frames, so the
    // flag clears, but copies nothing.
    push(10.6, 0xFF000002);
    // If a held pass stopped reading here, the protected flag could never clear while the capture
    // is held, because only a frame without the mark clears it.
    pass.run_once(now_);
    EXPECT_EQ(frames_->size(), 0u);
    EXPECT_EQ(record_.protected_content.load(), 0);
    EXPECT_EQ(latest_.frame_count.load(), 0u);
    // Not protected: held passes leave the duplication alone.
    push(10.7, 0xFF000003);
    // With the flag clear there is nothing left to find out, so the pass only waits and the new
    // frame stays queued.
    EXPECT_EQ(pass.run_once(now_ += 0.1), 2);
    EXPECT_EQ(frames_->size(), 1u);

    // Without a duplication a held pass makes none, unless it was lost.
    auto fresh = make_pass();
    EXPECT_EQ(fresh.run_once(now_ += 0.1), 2);
    // The one call is from the first pass; the fresh one added none.
    EXPECT_EQ(duplicate_calls_, 1);
    // A lost flag is the exception: a held pass then tries again, at the retry pace of 500 ms when
    // refused, so the note about the loss can go away during the hold.
    record_.lost = 1;
    refuse_ = 1;
    EXPECT_EQ(fresh.run_once(now_ += 0.1), 500);
    EXPECT_EQ(duplicate_calls_, 2);
    fresh.run_once(now_ += 0.5);
    EXPECT_TRUE(fresh.has_duplication());
    EXPECT_EQ(record_.lost.load(), 0);
    // Success cleared lost, so the reason to go on is gone and the pass rests again. No picture
    // was copied through any of this.
    EXPECT_EQ(fresh.run_once(now_ += 0.1), 2) << "held again once found";
    EXPECT_EQ(latest_.frame_count.load(), 0u);
}

// The drawer cuts a big shape to 128 x 128 and clips it to the picture.
TEST_F(DxgiPassTest, PointerDrawerCutsTo128AndToThePicture) {
    // The expected size is what remains of 128 x 128 inside the 300 x 300 picture. At (250, 260)
    // it is 300 - 250 = 50 by 300 - 260 = 40; at (-100, -120) it is 128 - 100 = 28 by 128 - 120 =
    // 8.
    struct Case {
        const char* what;
        int x, y;
        int want_w, want_h;
    } cases[] = {
        {"200 x 200 at (10, 20)", 10, 20, 128, 128},
        {"partly off the bottom-right", 250, 260, 50, 40},
        {"partly off the top-left", -100, -120, 28, 8},
    };
    for (const auto& c : cases) {
        qvcap::Latest l;
        qvplat::gpu::TextureDesc d;
        d.width = d.height = 300;
        ASSERT_TRUE(l.ensure_target(*device_, d));
        // On a black picture, a blue byte of 255 can only come from the white pointer.
        device_->clear_bgra(*l.write.texture, 0, 0xFF000000u);
        qvcap::PointerOverlay p;
        p.visible = p.shape_valid = true;
        p.x = c.x;
        p.y = c.y;
        p.shape = {2, 200, 200, 800, 0, 0};
        p.shape_buffer.assign(800u * 200u, 0xFF);   // opaque white
        qvcap::draw_pointer(*device_, l, p);
        const auto& t = *l.write.texture;
        // The number of white pixels gives the area, and the largest x and y give the place. At
        // (-100, -120) that is 28 * 8 = 224 pixels ending at (27, 7).
        int white = 0, x_max = -1, y_max = -1;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 300; ++x)
                if (t.slice(0)[static_cast<std::size_t>(y) * t.row_pitch() + static_cast<std::size_t>(x) * 4] == 255) {
                    ++white;
                    x_max = std::max(x_max, x);
                    y_max = std::max(y_max, y);
                }
        EXPECT_EQ(white, c.want_w * c.want_h) << c.what;
        EXPECT_EQ(x_max, std::max(c.x, 0) + c.want_w - 1) << c.what;
        EXPECT_EQ(y_max, std::max(c.y, 0) + c.want_h - 1) << c.what;
    }
}

// Passes until `done`, sleeping as asked, for up to 3 s of real time: the
// simulated monitor presents on its own clock, so a count of passes can run
// out before its next frame on a fast or a busy machine.
bool pass_until(qvcap::DxgiPass& pass, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The pass gets the real clock here, to agree with the monitor's present times. Any positive
    // wait is slept as 1 ms, so even a 500 ms retry wait does not use up the deadline in a few
    // passes.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        if (pass.run_once(qvcap::qpc_seconds()) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked once more, so a condition met by the very last pass still counts after the deadline.
    return done();
}

// Reads the counter window's frame number from the captured picture.
std::optional<std::uint32_t> counter_in(const qvcap::Latest& l) {
    // Fits only pictures of the 320 x 180 desktop with the game window at the top-left. The row
    // pitch is passed because rows may be longer than 320 * 4 bytes. The result is empty when no
    // counter can be read.
    return qvplat::sim::decode_counter(l.write.texture->slice(0), 320, 180, l.write.texture->row_pitch(),
                                       qvplat::sim::PixelLayout::bgra);
}

TEST_F(DxgiPassTest, ComposedDesktopWithPointerAndFaults) {
    qvplat::sim::Pointer p;
    p.x = 200;
    p.y = 100;
    p.shape = qvplat::sim::arrow_shape();
    qvplat::sim::set_pointer(p);
    qvcap::DxgiWorker w;
    w.record = &record_;
    w.device = device_.get();
    w.latest = &latest_;
    w.frame_counter = &counter_;
    w.print = [this](const std::string& l) { lines_.push_back(l); };
    w.duplicate = [this](std::unique_ptr<dup::Duplication>& d) { return dup::Duplication::create(*device_, 0, 0, d); };
    // Present times now come from the real clock, which has no relation to the fixture's 10.0;
    // with 0.0 no frame is too old.
    record_.live_since = 0.0;
    qvcap::DxgiPass pass(std::move(w));
    auto pump_until = [&](const std::function<bool()>& done) { return pass_until(pass, done); };
    auto run_until_copied = [&] {
        const auto before = latest_.frame_count.load();
        return pump_until([&] { return latest_.frame_count.load() != before; });
    };
    ASSERT_TRUE(run_until_copied());
    auto first = counter_in(latest_);
    ASSERT_TRUE(first);
    // The arrow's white inside, drawn at (201, 102) of the picture.
    const std::uint8_t* px = latest_.write.texture->slice(0) + 102 * latest_.write.texture->row_pitch() + 201 * 4;
    // The pointer stands at (200, 100), so this is pixel (1, 2) of the arrow, and white there
    // shows that the pointer was drawn over the game's picture.
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 255);
    ASSERT_TRUE(run_until_copied());
    ASSERT_TRUE(run_until_copied());
    auto later = counter_in(latest_);
    ASSERT_TRUE(later);
    EXPECT_GT(*later, *first);

    // Access lost: the duplication goes, lost is set, and comes back.
    auto f = qvplat::sim::capture_faults();
    f.access_lost = 1;
    qvplat::sim::set_capture_faults(f);
    // The flag lasts only until a new duplication succeeds, so it is looked at after every pass
    // and not once at the end.
    EXPECT_TRUE(pump_until([&] { return record_.lost.load() != 0; }));
    ASSERT_TRUE(run_until_copied());
    EXPECT_EQ(record_.lost.load(), 0);

    // Protected content on the monitor.
    auto adapters = qvplat::sim::machine()->adapters;
    adapters[0].outputs[0].protected_content = true;
    qvplat::sim::set_adapters(adapters);
    EXPECT_TRUE(pump_until([&] { return record_.protected_content.load() != 0; }));
    EXPECT_EQ(record_.protected_content.load(), 1);
}

TEST_F(DxgiPassTest, PointerShapesOfEachTypeOnTheDesktop) {
    // The tested points lie at x = 200 or more, outside the moved window, so the pointer is
    // blended over one known grey and not over a moving counter.
    ASSERT_EQ(qvplat::sim::move_window(10, {0, 0, 100, 100}), qvplat::Err::ok);  // wallpaper 0x202020 elsewhere
    record_.live_since = 0.0;
    // Where a shape inverts, the wallpaper's 0x20 becomes 0xFF - 0x20 = 0xDF; where it is clear,
    // 0x20 remains.
    struct Case {
        const char* what;
        qvplat::sim::PointerShape shape;
        int x, y;
        std::uint8_t want;
    } cases[] = {
        {"colour arrow, inside", qvplat::sim::arrow_shape(), 201, 102, 255},
        {"colour arrow, outline", qvplat::sim::arrow_shape(), 200, 105, 0},
        {"colour arrow, clear part", qvplat::sim::arrow_shape(), 210, 101, 0x20},
        {"monochrome beam, stem inverts", qvplat::sim::ibeam_shape(), 207, 105, 0xDF},
        {"monochrome beam, beside keeps", qvplat::sim::ibeam_shape(), 203, 105, 0x20},
        {"masked, inside inverts", qvplat::sim::masked_shape(), 205, 105, 0xDF},
        {"masked, edge is black", qvplat::sim::masked_shape(), 200, 100, 0},
    };
    for (auto& c : cases) {
        qvplat::sim::Pointer p;
        p.x = 200;
        p.y = 100;
        p.shape = c.shape;
        ASSERT_EQ(qvplat::sim::set_pointer(p), qvplat::Err::ok);
        qvcap::DxgiWorker w;
        w.record = &record_;
        w.device = device_.get();
        w.latest = &latest_;
        w.frame_counter = &counter_;
        w.print = [](const std::string&) {};
        w.duplicate = [this](std::unique_ptr<dup::Duplication>& d) { return dup::Duplication::create(*device_, 0, 0, d); };
        // A new pass for each shape makes its own duplication, whose first frame is copied
        // whatever was accepted before, so every case starts alike.
        qvcap::DxgiPass pass(std::move(w));
        const auto before = latest_.frame_count.load();
        ASSERT_TRUE(pass_until(pass, [&] { return latest_.frame_count.load() != before; })) << c.what;
        const auto& t = latest_.write.texture;
        const std::uint8_t* px = t->slice(0) + static_cast<std::size_t>(c.y) * t->row_pitch() + static_cast<std::size_t>(c.x) * 4;
        EXPECT_EQ(px[0], c.want) << c.what;
        // Blending and inverting must leave alpha alone: an inverted alpha would turn the opaque
        // 255 into 0.
        EXPECT_EQ(px[3], 255) << c.what << ": alpha untouched";
    }
}

}  // namespace
