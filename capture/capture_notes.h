#pragma once
// The capture notes of whole-screen capture and the hold before the
// Be-right-back screen. Notes are constant texts compared by content.
#include <atomic>

namespace qvcap {

inline constexpr const char* note_no_game = "not a game in front";
inline constexpr const char* note_other_monitor = "the game is on another monitor";
inline constexpr const char* note_lost = "lost (display capture)";
inline constexpr const char* note_protected = "protected content (display capture)";

struct DxgiCapture;

// The two notes about where the game is (not failures).
bool is_placement_note(const char* note);

// "lost (display capture)" / "protected content (display capture)" from the
// record's flags, or none.
const char* dxgi_capture_reason(const DxgiCapture* state);

// The note for whole-screen capture now: where the game is (unless the whole
// screen is shown), then the record's lost and protected flags; none when the
// picture may show.
const char* display_capture_note(const DxgiCapture* state, bool show_whole_screen);

// Publishes a note: a placement note replaces the one set, any other note is
// set only when none is set. Nothing for none.
void publish_note(std::atomic<const char*>& slot, const char* note);

// The sender's current capture note and how long it has lasted.
struct TargetNote {
    const char* text = nullptr;
    double since = 0.0;
    double clear_started = -1.0;
    double placement_hold = 8.0;
    double clear_delay = 1.5;
    // Whether the note has lasted long enough for the Be-right-back screen.
    bool brb_due(double now, double hold) const;
};

}  // namespace qvcap
