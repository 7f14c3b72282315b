#pragma once
// The sync cue in the sender's loop: whether a cue runs this turn, the cue
// frame's colour and the cue beep, when levels go out during a cue, and the
// output writer's marker hooks over the video and sound cue histories.
#include <cstdint>

#include "sender/media/cue_markers.h"
#include "sender/media/output_writer.h"
#include "sender/status/sender_state.h"

namespace qvsender {

// The video encoder can carry cue markers: H.264 or HEVC, or no video at all.
bool cue_tag_for(int video_codec_id, bool has_video);

// The cue as the status loop left it.
struct CueWindow {
    std::uint32_t cue = 0;
    double until = 0;     // end of the window (performance-counter seconds)
    bool tag = false;     // cue-tag mode
    // The cue number running at `now`, 0 when none.
    std::uint32_t running(double now) const { return cue != 0 && tag && now < until ? cue : 0; }
};
CueWindow read_cue_window(qvsend::SenderState& st);

// The link dropped: a running cue is abandoned.
void abandon_cue(qvsend::SenderState& st);

// BGRA of a cue frame: white on frames whose index is a multiple of fps,
// else dark grey (0.08).
std::uint32_t cue_frame_bgra(std::int64_t frame_index, int fps);

// Replaces n interleaved stereo frames starting at sample `position` by the
// cue beep.
void cue_beep_fill(float* stereo, int n, std::int64_t position);

// While a cue window is open and before the per-second tick, the game level
// and the status file go out every cue_level_period.
inline constexpr double cue_level_period = 0.25;
bool cue_level_due(double now, double window_until, double next_tick, double next_write);

// Puts the marker into one packet: the SEI in front of the first picture
// unit, or the AAC data element. False when the packet cannot carry it.
bool insert_cue_marker(AVPacket* pkt, bool video, bool hevc, std::uint32_t cue);

// The histories the loop fills and the writer reads (both on one thread).
struct CueMarks {
    qvsend::CueHistory video, sound;
    // Sets the writer's hooks; they refer to this object and to `w`.
    void attach(OutputWriter& w);
};

}  // namespace qvsender
