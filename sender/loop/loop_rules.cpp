/*
 * Turns clock readings, notes and sample positions into the decisions a turn needs. Nothing is
 * remembered here: what must survive between turns lives in the caller's TargetNote and
 * PictureState. TargetNote::update smooths the observed note, and picture_step compares the turn's
 * note with the previous one to start or end holding and Be-right-back. The switch time that
 * picture_step stores is the point fade_alpha measures from. Video is paced by frame index and
 * sound by samples written, both against a start time. The rest computes test pictures, test
 * sounds and the A/V offset.
 */
#include "sender/loop/loop_rules.h"

#include "common/text/printf_text.h"
#include "sender/start/exit_code.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qvsend {
namespace {

using qv::printf_text;

constexpr double two_pi = 6.283185307179586;
constexpr double audio_rate = 48000.0;           // frames per second
constexpr std::int64_t audio_rate_frames = 48000;
constexpr std::int64_t audio_held_back = 2880;   // 60 ms kept unwritten, so a late turn does not run dry
constexpr double placement_hold_min_s = 8.0;     // a game on another monitor may come back in that time
constexpr double fade_half_s = 0.15;             // the slate fades out, then the new picture in
constexpr double late_after_s = 0.25;            // a turn this far behind its due time is late
constexpr std::int64_t cue_beep_frames = 2400;   // 50 ms of beep each second
constexpr double cue_beep_hz = 1000.0;
constexpr double calibration_spread_max_ms = 8.0;
constexpr double calibration_median_min_ms = -200.0, calibration_median_max_ms = 300.0;

}  // namespace

bool is_placement_note(const std::string& note) {
    // The match is on the exact text, so rewording a note where it is made also takes away its
    // linger and its longer hold.
    return note == "not a game in front" || note == "the game is on another monitor";
}

std::string TargetNote::update(double now, const std::string& observed) {
    if (!observed.empty()) {
        clear_started = -1;
        if (observed != text) {
            // When one note replaces another, since keeps its old value: Be-right-back counts the
            // whole time without a good target, not the time of the latest text.
            if (text.empty()) since = now;
            text = observed;
        }
        return text;
    }
    if (text.empty()) return {};
    if (is_placement_note(text)) {
        // With the default delay, a placement note first seen clear at 10.0 s is still returned
        // until 11.5 s. Any note observed in between resets clear_started, so a brief flicker does
        // not end the episode. Other notes clear at once.
        if (clear_started < 0) clear_started = now;
        if (now - clear_started < clear_delay) return text;
    }
    text.clear();
    clear_started = -1;
    return {};
}

bool TargetNote::brb_due(double now, double brb_after) const {
    if (text.empty()) return false;
    const double after = is_placement_note(text) ? std::max(placement_hold, brb_after) : brb_after;
    return now - since >= after;
}

std::vector<std::string> picture_step(PictureState& st, const PictureInput& in, bool& changed) {
    std::vector<std::string> lines;
    const bool was_brb = st.brb;
    const bool had = !st.prev_note.empty(), has = !in.note.empty();
    if (had && !has) {
        lines.push_back(printf_text("target back after %.1f s%s\n", in.now - st.note_since,
                                    st.brb ? ": Be Right Back screen off" : ""));
        st.brb = false;
        // Only a hold that is still running is cancelled. One that has already run out stays set,
        // so the test further down still drops the old picture.
        if (in.now < st.hold_until) st.hold_until = -1;
    }
    const bool placement_monitor = in.monitor && is_placement_note(in.note);
    if (!had && has) {
        st.note_since = in.now;
        const double hold = placement_monitor ? std::max(in.brb_after, placement_hold_min_s) : in.brb_after;
        // A deadline is set only when there is a picture to hold, and one already running is not
        // extended.
        if (st.held_picture && st.hold_until < 0) st.hold_until = in.now + hold;
        lines.push_back(printf_text("target %s: holding the last picture for %.0f s\n", in.note.c_str(), hold));
    }
    if (has && !st.brb) {
        // For a whole monitor the target's own clock and placement rule decide, otherwise the time
        // since the note appeared here. Be-right-back goes on in this block and goes off only when
        // the note clears.
        const bool due = in.monitor && in.target ? in.target->brb_due(in.now, in.brb_after)
                                                 : in.now - st.note_since >= in.brb_after;
        if (due) {
            st.brb = true;
            lines.push_back(printf_text("target %s for %.0f s: sending the Be Right Back screen + silence\n",
                                        in.note.c_str(), in.now - st.note_since));
        }
    }
    // Once the slate is up or the hold has run out, the held picture is given up, so it cannot
    // reappear after the slate.
    if (st.brb || (st.hold_until >= 0 && in.now >= st.hold_until)) {
        st.held_picture = false;
        st.hold_until = -1;
    }
    changed = st.brb != was_brb;
    if (changed) st.brb_switch_time = in.frame_time;
    st.prev_note = in.note;
    return lines;
}

double fade_alpha(double frame_time, double brb_switch_time, bool brb, bool fades, bool& slate_out) {
    slate_out = false;
    const double t = frame_time - brb_switch_time;
    // Frames stamped before the switch, or 0.3 s or more after it, go out at full alpha. Turning
    // on, the slate rises over the first 0.15 s: a frame 0.05 s after the switch gets about 0.33.
    // Turning off takes both halves, the slate falling to 0 and then the new picture rising from
    // 0.
    if (!fades || t < 0 || t >= 2 * fade_half_s) return 1.0;
    if (brb) return std::min(t / fade_half_s, 1.0);
    if (t < fade_half_s) {
        slate_out = true;
        return 1.0 - t / fade_half_s;
    }
    return (t - fade_half_s) / fade_half_s;
}

TurnTiming turn_timing(double now, double start, std::int64_t frame_index, int fps) {
    const double f = std::max(fps, 1);
    const double due = frame_stamp(start, frame_index, fps);
    TurnTiming t;
    if (due > now) {
        t.early = true;
        t.until_due = due - now;
        // The sleep stops 1.5 ms short of the due time so that it does not overshoot: 10 ms early
        // gives 8 ms. Less than 2.5 ms early gives 0, and the caller has until_due for the rest.
        const double ms = (due - now) * 1000.0 - 1.5;
        t.sleep_ms = ms >= 1.0 ? static_cast<int>(ms) : 0;
        return t;
    }
    t.late = now - due > late_after_s;
    // Set on every turn that is not early, late or not, because watch_tick reads it on punctual
    // turns. At 60 fps, frame 60 is due at 1.0 s; at 1.31 s it is 0.31 s behind, so the turn is
    // late and the index is 78.
    t.due_index = static_cast<std::int64_t>(std::floor((now - start) * f));
    return t;
}

double frame_stamp(double start, std::int64_t frame_index, int fps) {
    // Computed afresh from the index, so rounding errors do not add up over a long stream.
    return start + static_cast<double>(frame_index) / std::max(fps, 1);
}

std::int64_t audio_frames_due(double now, double start, double offset, std::int64_t written, int n) {
    if (n <= 0) return 0;
    // One second in, with no offset, 48000 - 2880 = 45120 samples may exist. With 40000 written
    // and n = 480, the 5120 missing make 10 whole blocks, and the remainder waits for a later
    // turn. A larger offset lowers the number owed. The next test also covers a negative avail
    // just after the start.
    const auto avail = static_cast<std::int64_t>(std::floor((now - start - offset) * audio_rate)) - audio_held_back;
    if (avail < written + n) return 0;
    return (avail - written) / n;
}

Rgba synthetic_background(std::int64_t frame_index) {
    // The double modulo keeps the value in 0 to 119 even for a negative index, so red climbs from
    // 0 to just under 0.5 and starts again every 120 frames.
    return {static_cast<float>(static_cast<double>(((frame_index % 120) + 120) % 120) / 240.0), 0.15f, 0.25f, 1.0f};
}

std::array<SynthRect, 24> synthetic_rects(std::int64_t frame_index, int width, int height) {
    std::array<SynthRect, 24> out;
    const std::int64_t F = frame_index;
    // At least 1, so that the modulos below never divide by zero on a picture smaller than a
    // rectangle; the clipping then cuts the rectangle to the picture.
    const std::int64_t mw = std::max(width - 160, 1), mh = std::max(height - 120, 1);
    for (std::int64_t i = 0; i < 24; ++i) {
        SynthRect r;
        r.colour = {static_cast<float>((37 * i) % 255) / 255.0f, static_cast<float>((91 * i) % 255) / 255.0f,
                    static_cast<float>((53 * i) % 255) / 255.0f, 1.0f};
        // Each rectangle moves 4 + i pixels right per frame and i % 5 down, wrapping round. For i
        // = 1 and frame 10 at 1920 by 1080, left is 40 + 10 + 211 = 261 and top is 97 + 10 = 107.
        const std::int64_t left = (((4 * F + i * F + 211 * i) % mw) + mw) % mw;
        const std::int64_t top = (((97 * i + F * (i % 5)) % mh) + mh) % mh;
        r.left = static_cast<int>(std::min<std::int64_t>(left, width));
        r.top = static_cast<int>(std::min<std::int64_t>(top, height));
        r.right = static_cast<int>(std::min<std::int64_t>(left + 160, width));
        r.bottom = static_cast<int>(std::min<std::int64_t>(top + 120, height));
        out[static_cast<std::size_t>(i)] = r;
    }
    return out;
}

std::uint32_t bgra_of(const Rgba& c) {
    auto byte = [](float v) {
        // Clamping before rounding keeps each channel within 8 bits, so the shifted channels
        // cannot overlap. Opaque red becomes 0xFFFF0000.
        return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    return byte(c.b) | byte(c.g) << 8 | byte(c.r) << 16 | byte(c.a) << 24;
}

void synthetic_draw(std::int64_t frame_index, int width, int height, std::uint8_t* pixels, std::uint32_t pitch) {
    // One row of the colour is made, then copied down: the copy runs at
    // memory speed where a pixel-by-pixel store does not.
    auto fill = [&](int l, int t, int r, int b, std::uint32_t v) {
        if (l >= r || t >= b) return;
        const std::size_t bytes = static_cast<std::size_t>(r - l) * 4;
        // Rows are found by pitch, which may be larger than width * 4; the buffer must reach the
        // last row at that pitch. Coordinates are not checked here, so callers pass clipped ones.
        std::uint8_t* first = pixels + static_cast<std::size_t>(t) * pitch + static_cast<std::size_t>(l) * 4;
        for (int x = 0; x < r - l; ++x) std::memcpy(first + 4 * x, &v, 4);
        for (int y = t + 1; y < b; ++y) std::memcpy(pixels + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(l) * 4, first, bytes);
    };
    fill(0, 0, width, height, bgra_of(synthetic_background(frame_index)));
    // Drawn in index order over the background, so a later rectangle covers an earlier one.
    for (const SynthRect& r : synthetic_rects(frame_index, width, height))
        fill(r.left, r.top, r.right, r.bottom, bgra_of(r.colour));
}

bool cue_frame_white(std::int64_t frame_index, int fps) { return frame_index % std::max(fps, 1) == 0; }

float cue_beep_sample(std::int64_t position) {
    // The sine restarts from zero each second, and 2400 samples hold exactly 50 cycles of 1000 Hz,
    // so the beep also ends at a zero crossing without a click.
    const std::int64_t k = position % audio_rate_frames;
    if (k >= cue_beep_frames) return 0.0f;
    return static_cast<float>(0.5 * std::sin(two_pi * cue_beep_hz * static_cast<double>(k) / audio_rate));
}

float tone_sample(double hz, std::int64_t position) {
    return static_cast<float>(0.1 * std::sin(two_pi * hz * static_cast<double>(position) / audio_rate));
}

std::vector<double> av_pairs(const std::vector<double>& beeps, const std::vector<double>& flashes) {
    std::vector<double> out;
    for (double b : beeps) {
        double best = 1e9;
        for (double f : flashes)
            if (std::fabs(b - f) < std::fabs(best)) best = b - f;
        if (std::fabs(best) < 0.5) out.push_back(best * 1000.0);
    }
    return out;
}

AvResult av_result(std::vector<double> pairs, std::size_t flashes, std::size_t beeps, double applied_ms,
                   bool calibrating) {
    AvResult r;
    // The first two pairs are discarded as soon as there are three, so a result needs at least
    // seven pairs coming in: six leave four, which is too few.
    if (pairs.size() >= 3) pairs.erase(pairs.begin(), pairs.begin() + 2);
    const std::size_t n = pairs.size();
    if (n < 5) {
        r.lines.push_back(printf_text("A/V result: only %zu pairs (flashes %zu, beeps %zu): can't tell\n", n, flashes,
                                      beeps));
        if (calibrating) r.code = exit_setup;
        return r;
    }
    std::vector<double> sorted = pairs;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this is the upper of the two middle values.
    r.median = sorted[n / 2];
    double mean = 0;
    for (double p : pairs) mean += p;
    mean /= static_cast<double>(n);
    double var = 0;
    for (double p : pairs) var += (p - mean) * (p - mean);
    const double spread = std::sqrt(var / static_cast<double>(n));
    r.lines.push_back(printf_text(
        "A/V result: sound %+.1f ms after the picture (with %.0f ms applied), spread %.1f ms, %zu pairs, min %+.1f max "
        "%+.1f\n",
        r.median, applied_ms, spread, n, sorted.front(), sorted.back()));
    if (!calibrating) return r;
    // A calibration is saved only with a standard deviation of at most 8 ms and a median from -200
    // to 300 ms. Either failure prints the same message and leaves save false.
    if (spread > calibration_spread_max_ms || r.median < calibration_median_min_ms ||
        r.median > calibration_median_max_ms) {
        r.lines.push_back(printf_text(
            "calibration NOT saved: too unsteady (spread %.1f ms). Close busy apps and run it again.\n", spread));
        r.code = exit_setup;
        return r;
    }
    r.save = true;
    return r;
}

std::string format_second_line(const SecondLine& l) {
    // The arguments must stay in the order and of the types the format names; a field added to one
    // has to be added to the other.
    return printf_text(
        "%6.0fs out %3lld fps  captured %3lld fps  encode %5.2f ms (get %.2f lock %.2f vp %.2f send %.2f drain %.2f "
        "[write %.2f] max %.1f)  %s%s  audio %s, ring %zu  %6.0f kbps\n",
        l.seconds, l.out, l.captured, l.total, l.get, l.lock, l.vp, l.send, l.drain, l.write, l.max_total,
        l.brb ? "BRB " : "", l.note.empty() ? "ok" : l.note.c_str(), l.audio.c_str(), l.ring, l.kbps);
}

}  // namespace qvsend
