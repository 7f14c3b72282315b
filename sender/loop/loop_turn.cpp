/*
 * Decides what one video turn does with the capture, the picture and the counters. capture_health
 * settles the note, and drop_pending uses its from_check result. picture_turn then says whether to
 * ask for a new picture, and picture_source needs that answer and what actually arrived to choose
 * what is shown. State between turns stays in objects the caller passes in.
 */
#include "sender/loop/loop_turn.h"

#include <algorithm>
#include <cmath>

namespace qvsend {

std::int64_t watch_tick(const TurnTiming& tt) { return tt.late ? -1 : tt.due_index; }

HealthStep capture_health(int watch_result, const std::string& note, const std::string& prev_note, bool monitor) {
    HealthStep h;
    h.note = note;
    // A note already set wins over the watch result. Result 1 carries the previous note on, so the
    // episode does not end while the capture is still waiting.
    if (note.empty() && watch_result == 1) {
        h.note = prev_note;
        h.from_check = !prev_note.empty();
    } else if (note.empty() && watch_result >= 2) {
        h.note = "capture not running";
        h.from_check = true;
    }
    h.fall_back = watch_result == 3 && monitor;
    return h;
}

bool drop_pending(const std::string& note, bool has_cap, bool note_from_check) {
    return !note.empty() && (!has_cap || note_from_check);
}

void capture_gap_turn(CaptureGapTracker& g, std::uint64_t& last_count, std::uint64_t count, bool watching,
                      std::int64_t now_ns) {
    if (!watching)
        g.last_ns = 0;
    else if (count != last_count)
        g.note(now_ns);
    // Updated even while nothing is watched, so pictures counted during a pause are not taken for
    // a new arrival when watching resumes.
    last_count = count;
}

void take_second_gaps(SecondInput& si, double& write_gap_ms, CaptureGapTracker& g) {
    si.frame_gap_ms = write_gap_ms;
    si.capture_gap_ms = g.longest_ms;
    write_gap_ms = 0;
    g.longest_ms = 0;
}

PictureTurn picture_turn(const PictureTurnIn& in) {
    PictureTurn pt;
    const bool fades = !in.synthetic && !in.card && !in.cue && in.slate;
    pt.alpha = fade_alpha(in.frame_time, in.brb_switch_time, in.brb, fades, pt.slate_out);
    // While the slate fades out no new picture is requested, since the slate is still what goes
    // out.
    pt.take = !in.synthetic && !in.card && !in.cue && !in.note && !in.brb && !pt.slate_out;
    return pt;
}

PictureSource picture_source(const PictureTurnIn& in, const PictureTurn& pt, bool taken, bool held) {
    // The sync flash shows even behind the slate: the Streaming PC measures it.
    if (in.cue || in.card || (in.synthetic && !in.brb)) return PictureSource::canvas;
    const PictureSource slate = in.slate ? PictureSource::slate : PictureSource::black;
    // The order matters: the slate wins over a picture that was taken, and a new picture wins over
    // the held one. A monitor with a note and nothing held shows the slate, other captures black.
    if (in.brb || pt.slate_out) return slate;
    if (taken) return PictureSource::taken;
    if (held) return PictureSource::held;
    return in.monitor && in.note ? slate : PictureSource::black;
}

bool StreamAlpha::change(double alpha) {
    if (alpha == last) return false;
    last = alpha;
    return true;
}

TurnCounts turn_counts(bool sound_only, bool got_frame) {
    // Sound-only sending still raises frames_sent, but not the frames out this second.
    if (sound_only) return {true, false, true};
    if (!got_frame) return {};
    return {true, true, true};
}

void track_block(float* stereo, int frames, bool tone, double hz, std::int64_t position, bool brb, double& sum,
                 double& peak, std::int64_t& count) {
    if (frames <= 0) return;
    const auto floats = 2 * static_cast<std::size_t>(frames);
    if (tone)
        for (int i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = tone_sample(hz, position + i);
    for (std::size_t i = 0; i < floats; ++i) {
        const double v = stereo[i];
        sum += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    // Counts single values, not frames: 480 stereo frames add 960, which matches the values summed
    // above.
    count += static_cast<std::int64_t>(floats);
    if (brb) std::fill(stereo, stereo + floats, 0.0f);
}

}  // namespace qvsend
