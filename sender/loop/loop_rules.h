#pragma once
// The main loop's decisions as plain functions over plain records, so each
// rule can be checked on its own: the target note with its placement
// linger, holding and Be-right-back, fades, frame pacing, the sound
// scheduler, the synthetic picture, the sync cue, the A/V pairing and the
// per-second line.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsend {

// Notes that describe where the game is rather than a lost picture; they
// linger after they clear and give Be-right-back a longer grace.
bool is_placement_note(const std::string& note);

struct TargetNote {
    std::string text;          // empty: none
    double since = 0;
    double clear_started = -1;
    double placement_hold = 8.0;
    double clear_delay = 1.5;

    // The note for this turn from the one observed now (empty: none).
    std::string update(double now, const std::string& observed);
    // Be-right-back is due: the note has lasted brb_after (a placement note
    // at least placement_hold).
    bool brb_due(double now, double brb_after) const;
};

// Holding and Be-right-back across turns.
struct PictureState {
    std::string prev_note;
    double note_since = 0;
    double hold_until = -1;
    bool brb = false;
    // The time stamp of the frame the fade starts at (stream seconds on the
    // clock of `start`): fades follow the frames' time stamps, which is what
    // a viewer sees, so a busy turn cannot stretch them.
    double brb_switch_time = -10;
    bool held_picture = false;   // a picture to hold exists
};

struct PictureInput {
    double now = 0;
    std::string note;            // this turn's note, empty for none
    double brb_after = 3.0;
    bool monitor = false;        // whole-monitor capture
    const TargetNote* target = nullptr;   // for the placement rule of a monitor
    // The time stamp of the next frame this turn lets out (start + index / fps;
    // on a late turn the frame it skips to).
    double frame_time = 0;
};

// One turn of the rules: returns the lines to print; `changed` tells
// whether brb flipped (the sound then restarts).
std::vector<std::string> picture_step(PictureState& st, const PictureInput& in, bool& changed);

// Stream alpha of the frame with time stamp `frame_time`; `slate_out` is set
// while the slate itself fades out. No fades for synthetic or capture-card pictures or
// without a slate.
double fade_alpha(double frame_time, double brb_switch_time, bool brb, bool fades, bool& slate_out);

// Pacing of one turn.
struct TurnTiming {
    bool early = false;
    int sleep_ms = 0;          // only when early; 0: under 1 ms, no timer-period sleep
    double until_due = 0;      // only when early: seconds left to the due time
    bool late = false;
    std::int64_t due_index = 0;   // when late: the index to jump to
};
TurnTiming turn_timing(double now, double start, std::int64_t frame_index, int fps);
// The time stamp of frame `frame_index` on the clock of `start`.
double frame_stamp(double start, std::int64_t frame_index, int fps);

// Whole sound frames of n samples owed to a track that has `written`
// samples, keeping 60 ms (2880 samples) behind real time.
std::int64_t audio_frames_due(double now, double start, double offset, std::int64_t written, int n);

// The synthetic picture: background and 24 rectangles, clipped.
struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
};
struct SynthRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    Rgba colour;
};
Rgba synthetic_background(std::int64_t frame_index);
std::array<SynthRect, 24> synthetic_rects(std::int64_t frame_index, int width, int height);
// BGRA dword of a colour (rounded).
std::uint32_t bgra_of(const Rgba& c);
// Draws the whole synthetic picture into a BGRA buffer.
void synthetic_draw(std::int64_t frame_index, int width, int height, std::uint8_t* pixels, std::uint32_t pitch);

// Sync cue: white on frames whose index is a multiple of fps, else grey.
bool cue_frame_white(std::int64_t frame_index, int fps);
float cue_beep_sample(std::int64_t position);
// 440 Hz at 0.1 for the synthetic source; tone tracks 300 + 200 q Hz.
float tone_sample(double hz, std::int64_t position);

// A/V calibration.
std::vector<double> av_pairs(const std::vector<double>& beeps, const std::vector<double>& flashes);
struct AvResult {
    std::vector<std::string> lines;
    int code = 0;             // exit_setup when a calibration was not saved
    bool save = false;        // write `median` to av-offset.txt
    double median = 0;
};
AvResult av_result(std::vector<double> pairs, std::size_t flashes, std::size_t beeps, double applied_ms,
                   bool calibrating);

// The per-second statistics line.
struct SecondLine {
    double seconds = 0;
    long long out = 0, captured = 0;
    double total = 0, get = 0, lock = 0, vp = 0, send = 0, drain = 0, write = 0, max_total = 0;
    bool brb = false;
    std::string note;         // empty: "ok"
    std::string audio;
    std::size_t ring = 0;
    double kbps = 0;
};
std::string format_second_line(const SecondLine& l);

}  // namespace qvsend
