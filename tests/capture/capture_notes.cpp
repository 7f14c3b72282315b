// Whole-screen capture notes: where the game is, the root-owner rule, the
// staging window, lost and protected; how notes are published; the hold
// before the Be-right-back screen.
#include "capture/capture_notes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture/capture_settings.h"
#include "capture/dxgi_capture.h"
#include "platform/sim/control.h"

namespace {

using qvplat::sim::Machine;
using qvplat::sim::Window;

// An owner of 0 means the window has none, so its own class decides whether it counts as a game.
Window win(std::uint64_t hwnd, const char* cls, qvplat::ScreenRect r, std::uint64_t owner = 0) {
    Window w;
    w.hwnd = hwnd;
    w.pid = 5000100;
    w.cls = cls;
    w.rect = r;
    w.owner = owner;
    return w;
}

class CaptureNotes : public ::testing::Test {
protected:
    void SetUp() override {
        Machine m = qvplat::sim::basic_machine();
        // The second monitor is a copy of the first with its own device name and a rectangle
        // starting at x = 1920, so window 2 lies wholly on it.
        qvplat::sim::Output right = m.adapters[0].outputs[0];
        right.device = "\\\\.\\DISPLAY2";
        right.rect = {1920, 0, 3840, 1080};
        m.adapters[0].outputs.push_back(right);
        // Window 3 has a class that is no game's but is owned by window 4, which has one. Windows
        // 5 and 6 differ only in letter case.
        m.windows = {win(1, "UnityWndClass", {0, 0, 1920, 1080}),
                     win(2, "UnrealWindow", {1920, 0, 3840, 1080}),
                     win(3, "Chrome_WidgetWin_1", {100, 100, 400, 400}, 4),
                     win(4, "UnityWndClass", {0, 0, 10, 10}),
                     win(5, "ForegroundStaging", {0, 0, 10, 10}),
                     win(6, "foregroundstaging", {0, 0, 10, 10}),
                     win(7, "Notepad", {0, 0, 10, 10})};
        sim_ = std::make_unique<qvplat::sim::TempMachine>(m);
        // The handle has to be read after the simulated machine is in place, since it comes from
        // that machine's monitor list.
        capture_monitor_ = qvplat::monitors()[0].handle;
        qvcap::capture_settings().captured_monitor = capture_monitor_;
    }
    // The settings object outlives the fixture, so the handle of a machine about to go is taken
    // out of it.
    void TearDown() override { qvcap::capture_settings().captured_monitor = 0; }

    // Puts the window in front before asking, and turns a null note into "(none)" so that results
    // compare and print as text. The foreground stays as set after the call.
    std::string note_with(std::uint64_t fg, const qvcap::DxgiCapture* rec = nullptr, bool whole = false) {
        qvplat::sim::set_foreground(fg);
        const char* n = qvcap::display_capture_note(rec, whole);
        return n == nullptr ? "(none)" : n;
    }

    std::unique_ptr<qvplat::sim::TempMachine> sim_;
    qvplat::MonitorHandle capture_monitor_ = 0;
};

TEST_F(CaptureNotes, WhereTheGameIs) {
    EXPECT_EQ(note_with(1), "(none)") << "a game on the captured monitor";
    EXPECT_EQ(note_with(2), "the game is on another monitor");
    EXPECT_EQ(note_with(3), "(none)") << "a game by its root owner's class";
    EXPECT_EQ(note_with(5), "(none)") << "the staging window gives no note";
    EXPECT_EQ(note_with(6), "not a game in front") << "the staging name is compared exactly";
    EXPECT_EQ(note_with(7), "not a game in front");
    EXPECT_EQ(note_with(0), "not a game in front");
    EXPECT_EQ(note_with(7, nullptr, true), "(none)") << "showing the whole screen skips the checks";
}

// Shows the order of the checks: where the game is, then lost, then protected. Both flags are set
// from the third check on, and the stronger reason hides the weaker.
TEST_F(CaptureNotes, LostBeforeProtected) {
    qvcap::DxgiCapture rec;
    EXPECT_EQ(note_with(1, &rec), "(none)");
    rec.protected_content = 1;
    EXPECT_EQ(note_with(1, &rec), "protected content (display capture)");
    rec.lost = 1;
    EXPECT_EQ(note_with(1, &rec), "lost (display capture)");
    EXPECT_EQ(note_with(7, &rec), "not a game in front") << "where the game is comes first";
    // Notepad is still in front from the previous call, yet the reason is "lost": this function
    // looks at the record alone and not at the foreground.
    EXPECT_STREQ(qvcap::dxgi_capture_reason(&rec), "lost (display capture)");
    EXPECT_EQ(qvcap::dxgi_capture_reason(nullptr), nullptr);
}

TEST(CaptureNotePublish, PlacementNotesReplaceOthersFillOnlyAnEmptySlot) {
    std::atomic<const char*> slot{nullptr};
    qvcap::publish_note(slot, qvcap::note_lost);
    EXPECT_STREQ(slot.load(), "lost (display capture)");
    qvcap::publish_note(slot, qvcap::note_protected);
    EXPECT_STREQ(slot.load(), "lost (display capture)") << "a set note stays";
    qvcap::publish_note(slot, qvcap::note_no_game);
    EXPECT_STREQ(slot.load(), "not a game in front");
    // A null note does not clear the slot; whoever wants it empty has to store null directly.
    qvcap::publish_note(slot, nullptr);
    EXPECT_STREQ(slot.load(), "not a game in front");
    // By content, not by address.
    std::string copy = "the game is on another monitor";
    EXPECT_TRUE(qvcap::is_placement_note(copy.c_str()));
    EXPECT_FALSE(qvcap::is_placement_note("anti-cheat"));
    EXPECT_FALSE(qvcap::is_placement_note(nullptr));
}

// A note is due once now - since reaches the hold, the exact moment included. For a placement note
// the hold is the larger of 8 s and the given one: since 10.0 and hold 3.0 give 18.0, while hold
// 12.0 gives 22.0. Other notes use the given hold, so 13.0 is due and 12.9 is not.
TEST(TargetNoteHold, BrbDue) {
    qvcap::TargetNote n;
    EXPECT_FALSE(n.brb_due(100.0, 0.0)) << "no note";
    std::string placement = "not a game in front";
    n.text = placement.c_str();
    n.since = 10.0;
    EXPECT_FALSE(n.brb_due(15.0, 3.0)) << "a placement note waits for its own 8 s";
    EXPECT_TRUE(n.brb_due(18.0, 3.0));
    EXPECT_FALSE(n.brb_due(19.0, 12.0)) << "a longer given hold wins";
    n.text = "lost (display capture)";
    EXPECT_TRUE(n.brb_due(13.0, 3.0));
    EXPECT_FALSE(n.brb_due(12.9, 3.0));
}

// An odd phase is held and an even one live, so each real change adds one. The time is stamped
// only on the step from held to live; repeating a state changes neither value, or frames already
// accepted would suddenly count as too old.
TEST(DupPauseSet, ChangesOnlyOnAChangeAndStampsTheEndOfANote) {
    qvcap::DxgiCapture d;
    EXPECT_EQ(d.phase.load(), 1u) << "held when made";
    qvcap::dup_pause_set(d, true, 5.0);
    EXPECT_EQ(d.phase.load(), 1u);
    qvcap::dup_pause_set(d, false, 7.5);
    EXPECT_EQ(d.phase.load(), 2u);
    EXPECT_EQ(d.live_since.load(), 7.5);
    qvcap::dup_pause_set(d, false, 9.0);
    EXPECT_EQ(d.live_since.load(), 7.5);
    qvcap::dup_pause_set(d, true, 10.0);
    qvcap::dup_pause_set(d, true, 11.0);
    EXPECT_EQ(d.phase.load(), 3u) << "a note shown twice raises the counter once";
    EXPECT_EQ(d.live_since.load(), 7.5);
}

}  // namespace
