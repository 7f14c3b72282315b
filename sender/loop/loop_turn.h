#pragma once
// The decisions of one video turn, as plain functions: the capture health
// check, the capture-gap bookkeeping, which picture goes out and at what
// alpha, what a turn counts, and the block of an extra sound track.
#include <cstdint>
#include <string>

#include "sender/status/cast_stats.h"
#include "sender/loop/loop_rules.h"

namespace qvsend {

// The tick handed to the capture's health check: -1 on a late turn (no
// polling then), else the frame due now.
std::int64_t watch_tick(const TurnTiming& tt);

// The note after the capture's health check. `watch_result` is what the
// capture's watch returned: 0 running, 1 waiting as before, 2 not running,
// 3 not running for good.
struct HealthStep {
    std::string note;
    bool from_check = false;   // the check set the note
    bool fall_back = false;    // whole monitor: drop the capture, duplicate the monitor instead
};
HealthStep capture_health(int watch_result, const std::string& note, const std::string& prev_note, bool monitor);

// Whether Latest's pending picture is dropped so a stale one is not taken:
// with a note, when no capture exists or the health check set the note.
bool drop_pending(const std::string& note, bool has_cap, bool note_from_check);

// Once per video turn: notes the time whenever the captured-pictures count
// moved since the last turn; forgets the last time while nothing is
// watched (no capture, a note, or Be-right-back).
void capture_gap_turn(CaptureGapTracker& g, std::uint64_t& last_count, std::uint64_t count, bool watching,
                      std::int64_t now_ns);
// Moves the second's largest write gap and capture gap into `si` and sets
// both maxima back to 0.
void take_second_gaps(SecondInput& si, double& write_gap_ms, CaptureGapTracker& g);

// What the video stage knows before it picks a picture.
struct PictureTurnIn {
    double frame_time = 0;    // the time stamp of the frame being made
    double brb_switch_time = -10;
    bool brb = false;
    bool note = false;        // a capture note is set
    bool monitor = false;     // whole-monitor capture
    bool synthetic = false;
    bool card = false;        // capture-card placeholder
    bool cue = false;         // a sync-cue frame
    bool slate = false;       // the Be-right-back slate exists
};
struct PictureTurn {
    bool take = false;        // ask Latest for a new picture
    bool slate_out = false;   // the slate is fading out
    double alpha = 1.0;       // the stream alpha of the blit
};
PictureTurn picture_turn(const PictureTurnIn& in);

enum class PictureSource { canvas, taken, held, slate, black };
// `taken`: a new picture with a texture arrived; `held`: a held picture exists.
PictureSource picture_source(const PictureTurnIn& in, const PictureTurn& pt, bool taken, bool held);

// The stream alpha last set on the processor; set again only on a change.
struct StreamAlpha {
    double last = -1;         // -1: none set (also after a processor rebuild)
    bool change(double alpha);
    bool enabled() const { return last >= 0 && last < 0.999; }
};

// What a video turn raises: the frame index, frames out this second and
// the frames-sent counter. A turn without a hardware frame raises nothing
// and tries again next turn; sound-only sending moves the grid without
// sending video.
struct TurnCounts {
    bool frame_index = false;
    bool out_second = false;
    bool frames_sent = false;
};
TurnCounts turn_counts(bool sound_only, bool got_frame);

// One block of an extra sound track in `stereo` (interleaved, `frames`
// frames, already holding the track's mix unless it is a tone): a tone
// track gets its sine first; every sample is metered; Be-right-back then
// silences the block, so the meter still shows what was captured.
void track_block(float* stereo, int frames, bool tone, double hz, std::int64_t position, bool brb,
                 double& sum, double& peak, std::int64_t& count);

}  // namespace qvsend
