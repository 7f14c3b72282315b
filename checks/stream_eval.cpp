/*
 * Turns one JSON reading into tone-tagged lines for the user. evaluate_stream_result hands the
 * "transport" and "inventory" parts to six judges, which append to the same result, so the call
 * order is the order of the lines. The judges share no other state. Whether the reading was
 * complete is worked out afterwards from the raw fields, not from the lines, so a complete result
 * can still hold warnings.
 */
#include "checks/stream_eval.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace qvchecks {

namespace {

// Compared by area, so 1080x1920 counts the same as 1920x1080: both are 2073600 pixels.
constexpr std::uint64_t full_hd_pixels = 1920 * 1080;  // the largest picture that streams as it is
// The margin lets 60 and 60000/1001 (59.94) pass, while 61 is too fast.
constexpr double streamed_fps_max = 60.5;              // the fastest rate that still counts as 60 fps
// Exactly 50 fps doesn't warn; 59.94 does.
constexpr double x264_fps_warn_above = 50.0;           // x264 at full HD above this loads the processor

// The success flag of to_uint is dropped, so a number it leaves untouched comes back as 0. Callers
// that must tell the two apart treat 0 as not given, as the size and bitrate checks do.
std::uint64_t uint_of(const qv::JsonValue& v) {
    std::uint64_t n = 0;
    v.to_uint(n);
    return n;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// The Streaming PC's counts may be anywhere in 64 bits; sums and products
// stop at the top instead of wrapping round to small numbers.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The test for 0 keeps the division valid. 2^33 times 2^33 would wrap to 0 and pass for a tiny
// picture; here it becomes the maximum and counts as too large.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// One decimal, with a point whatever the locale.
std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s = buf;
    // "%.1f" writes no thousands separators, so a comma can only be the decimal mark: "59,9"
    // becomes "59.9".
    for (char& c : s)
        if (c == ',') c = '.';
    return s;
}

struct FrameRate {
    bool valid = false;
    double fps = 0;
};

// Valid needs both numbers and a denominator other than 0, which also guards the division. 60000
// over 1001 gives 59.94, shown later as "59.9".
FrameRate frame_rate(const qv::JsonValue& render) {
    std::uint64_t n = 0, d = 0;
    FrameRate f;
    if (render.get("fps_num").to_uint(n) && render.get("fps_den").to_uint(d) && d != 0) {
        f.valid = true;
        f.fps = static_cast<double>(n) / static_cast<double>(d);
    }
    return f;
}

// The order inside the braces must match CheckLine's members: tone, head, fix. Leaving out fix
// gives a line with no advice.
void add(StreamTestResult& r, std::string tone, std::string head, std::string fix = {}) {
    r.lines.push_back({std::move(tone), std::move(head), std::move(fix)});
}

}  // namespace

// Adds one line for the picture state; a word not listed here counts as not measured rather than
// as a fault. The capture card note is separate and can follow any of them.
void judge_picture(const qv::JsonValue& transport, const qv::JsonValue& inventory, StreamTestResult& r) {
    const std::string p = transport.get("picture").str();
    if (p == "receiving")
        add(r, "ok", "Your Gaming PC's picture is arriving on your Streaming PC.");
    else if (p == "waiting")
        add(r, "warn", "Your Streaming PC hasn't received a picture yet.",
            "Fix: start your game or pick the window to send, then run the test again.");
    else if (p == "frozen")
        add(r, "bad", "The picture from your Gaming PC stopped moving.",
            "Fix: check that the game is in front on your Gaming PC, then run the test again.");
    else if (p == "optional")
        add(r, "info", "No picture is being sent (sound only).");
    else
        add(r, "info", "The picture wasn't measured.");
    if (inventory.get("card_picture").truthy())
        add(r, "info", "Your picture comes from a capture card, so the Gaming PC feed isn't used for it.");
}

void judge_sources(const qv::JsonValue& inventory, StreamTestResult& r) {
    int shown = 0, problems = 0;
    const qv::JsonValue& sources = inventory.get("sources");
    if (sources.is_array())
        for (const qv::JsonValue& s : sources.items) {
            // rfind with position 0 is a starts-with test, so kinds that extend this prefix count
            // too. Sources outside the current scene are skipped and don't add to shown.
            if (s.get("kind").str().rfind("quorvane_playpc", 0) != 0 || !s.get("in_scene").truthy()) continue;
            ++shown;
            const std::string label = "'" + s.get("name").str() + "'";
            // Hidden is tested before inactive, so a source that is both gets one warning, the one
            // about the eye icon.
            if (!s.get("visible").truthy()) {
                add(r, "warn", label + " is in your current OBS scene but hidden.",
                    "Fix: turn on its eye icon in the OBS Sources list, or viewers won't see or hear it.");
                ++problems;
            } else if (!s.get("active").truthy() || !s.get("enabled").truthy()) {
                add(r, "warn", label + " isn't active in OBS right now.",
                    "Fix: make sure the scene it is in is the one on your Program (the big right-hand preview).");
                ++problems;
            }
        }
    // Also reached when sources isn't an array. The ok line needs every counted source to be free
    // of problems: with three shown and one hidden, just the warning for the hidden one appears.
    if (shown == 0)
        add(r, "warn", "Your current OBS scene has no Quorvane source.",
            "Fix: add your Quorvane source to the scene you stream with, then run the test again.");
    else if (problems == 0)
        add(r, "ok",
            shown == 1 ? std::string("Your Quorvane source is showing in the current OBS scene.")
                       : "Your " + std::to_string(shown) + " Quorvane sources are showing in the current OBS scene.");
    if (!inventory.get("complete").truthy()) add(r, "info", "Your scene is large, so only part of it was checked.");
}

void judge_sound_tracks(const qv::JsonValue& transport, StreamTestResult& r) {
    const qv::JsonValue& audio = transport.get("audio");
    // No tracks gives no line at all, but evaluate_stream_result then finds no signal and leaves
    // the result incomplete.
    if (!audio.is_array() || audio.items.empty()) return;
    bool signal = false;
    for (const qv::JsonValue& a : audio.items) {
        // Tracks other than main and mic are named by their wire_app.
        const std::string kind = a.get("kind").str();
        const std::string state = a.get("state").str();
        const std::string label = kind == "main" ? std::string("Game and apps sound")
                                  : kind == "mic" ? std::string("Your mic")
                                                  : "'" + a.get("wire_app").str() + "' sound";
        // Remembered instead of reported, so several good tracks share one ok line after the loop.
        // A missing track warns for main alone; a missing mic or app adds nothing.
        if (state == "signal")
            signal = true;
        else if (state == "muted")
            add(r, "warn", label + " is muted in OBS on your Streaming PC.", "Fix: unmute it in the OBS Audio Mixer.");
        else if (state == "missing" && kind == "main")
            add(r, "warn", "No game sound is arriving on your Streaming PC.",
                "Fix: check that Quorvane sends sound, then run the test again.");
        else if (state == "quiet")
            add(r, "info", label + " is very quiet right now. Play your game to check it.");
        else if (state == "unverified")
            add(r, "info", label + " wasn't measured.");
    }
    if (signal) add(r, "ok", "Sound is arriving on your Streaming PC.");
}

void judge_link(const qv::JsonValue& transport, StreamTestResult& r) {
    const qv::JsonValue& link = transport.get("link");
    // Without a measured state the counts are not used, so zeros can't pass for a link that held.
    if (link.get("state").str() != "measured") {
        add(r, "info", "The link between your PCs wasn't measured (needs a longer, steady feed).");
        return;
    }
    const std::uint64_t missing = uint_of(link.get("missing"));
    const std::uint64_t late = uint_of(link.get("late"));
    // Missing and late pieces count together: 3 missing and 2 late make 5, still a warning, while
    // 3 and 3 make 6 and turn bad.
    const std::uint64_t pieces = sat_add(missing, late);
    // Adding 500 before dividing rounds to the nearest second: 20400 ms reads as 20 and 20500 ms
    // as 21.
    const std::string tail = " in " + num(sat_add(uint_of(link.get("window_ms")), 500) / 1000) + " seconds.";
    if (missing == 0 && late == 0)
        add(r, "ok", "The link between your PCs held: no dropped or late pieces" + tail);
    else if (pieces > 5)
        add(r, "bad", "The link between your PCs lost or delayed " + num(pieces) + " pieces" + tail,
            "Fix: use a wired connection between your PCs and close other heavy network use.");
    else
        add(r, "warn", "The link between your PCs had " + num(missing) + " missing and " + num(late) + " late pieces" + tail,
            "A few is normal on Wi-Fi. A wired cable between the PCs is steadier.");
}

// Gives two independent verdicts: how many frames came late, and whether the output setting fits
// what can be streamed. The second is given even when the first wasn't measured.
void judge_obs_video(const qv::JsonValue& inventory, StreamTestResult& r) {
    const qv::JsonValue& render = inventory.get("render");
    const FrameRate rate = frame_rate(render);
    if (render.get("state").str() == "measured") {
        const std::uint64_t lagged = uint_of(render.get("lagged_frames"));
        const std::uint64_t total = uint_of(render.get("total_frames"));
        // A total of 0 would divide by zero, so it counts as 0%. Converting to double before
        // multiplying by 100 keeps huge counts from wrapping.
        const double percent = total == 0 ? 0.0 : static_cast<double>(lagged) * 100.0 / static_cast<double>(total);
        const std::string measure = num(lagged) + " of " + num(total) + " frames (" + one_decimal(percent) + "%)";
        const std::string fix = "Fix: close other apps on your Streaming PC, or lower the OBS output size or frame rate.";
        // The unrounded percentage decides. Of 1200 frames, 5 late (0.42%) is ok, 6 (exactly 0.5%)
        // warns and 24 (exactly 2%) is bad.
        if (percent < 0.5)
            add(r, "ok", "OBS on your Streaming PC kept up: " + measure + " were late.");
        else if (percent < 2)
            add(r, "warn", "OBS on your Streaming PC fell slightly behind: " + measure + " were late.", fix);
        else
            add(r, "bad", "OBS on your Streaming PC fell behind: " + measure + " were late.", fix);
    } else {
        add(r, "info", "OBS on your Streaming PC wasn't measured long enough to judge (needs about 20 seconds of steady running).");
    }
    const std::uint64_t w = uint_of(render.get("output_width"));
    const std::uint64_t h = uint_of(render.get("output_height"));
    // Without a rate and a full output size there is nothing to compare, so the note about
    // resizing is left out too.
    if (!rate.valid || w == 0 || h == 0) return;
    const std::string setting = num(w) + "x" + num(h) + " at " + one_decimal(rate.fps) + " fps";
    // Strictly above the limit: 1920x1080 passes, while 2560x1440, with 3686400 pixels, doesn't.
    const bool too_large = sat_mul(w, h) > full_hd_pixels;
    const bool too_fast = rate.fps > streamed_fps_max;
    if (too_large || too_fast) {
        // Built from parts so that one line covers size, rate or both; the closing full stop is
        // added when the line is made.
        std::string fix = "Fix: in OBS on your Streaming PC, open Settings > Video and ";
        if (too_large) fix += "set the Output (Scaled) Resolution to 1920x1080 or lower";
        if (too_large && too_fast) fix += ", and ";
        if (too_fast) fix += "set the FPS to 60 or lower";
        add(r, "warn", "OBS is set to " + setting + ". Quorvane streams up to 1080p60.", fix + ".");
    } else {
        add(r, "info", "OBS is set to " + setting + ".");
    }
    const std::uint64_t bw = uint_of(render.get("base_width"));
    const std::uint64_t bh = uint_of(render.get("base_height"));
    // Compares each side rather than the area, so a change of shape with the same pixel count is
    // noted as well.
    if (bw != 0 && bh != 0 && (bw != w || bh != h))
        add(r, "info", "OBS on your Streaming PC resizes your picture from " + num(bw) + "x" + num(bh) + " to " + num(w) +
                           "x" + num(h) + " before it is sent.");
}

void judge_stream_encoder(const qv::JsonValue& inventory, StreamTestResult& r) {
    const qv::JsonValue& enc = inventory.get("encoder");
    // Without an encoder object nothing is said; one that is present but not known gets an info
    // line.
    if (!enc.is_object()) return;
    if (!enc.get("known").truthy()) {
        add(r, "info", "Your OBS stream encoder setting wasn't read.");
        return;
    }
    const qv::JsonValue& render = inventory.get("render");
    const std::uint64_t w = uint_of(render.get("output_width"));
    const std::uint64_t h = uint_of(render.get("output_height"));
    const FrameRate rate = frame_rate(render);
    const std::uint64_t rw = uint_of(enc.get("rescale_width"));
    const std::uint64_t rh = uint_of(enc.get("rescale_height"));
    const std::uint64_t bitrate = uint_of(enc.get("bitrate"));
    // A size with a 0 in it counts as not given, so the sizes are compared when both are complete.
    if (rw != 0 && rh != 0 && w != 0 && h != 0 && (rw != w || rh != h))
        add(r, "warn",
            "Your stream encoder resizes to " + num(rw) + "x" + num(rh) + ", but OBS Video is set to " + num(w) + "x" +
                num(h) + ".",
            "Fix: if that isn't on purpose, in OBS on your Streaming PC open Settings > Output > Streaming and turn off "
            "Rescale Output.");
    // The encoder works on the rescaled picture when there is one. An output of 2560x1440 rescaled
    // to 1280x720 counts as 921600 pixels and draws no x264 warning.
    const std::uint64_t pixels = rw != 0 && rh != 0 ? sat_mul(rw, rh) : sat_mul(w, h);
    const bool x264 = enc.get("x264").truthy();
    // Here the limit itself counts, unlike in judge_obs_video: 1920x1080 at 60 fps is fine to
    // stream but heavy for x264.
    if (x264 && pixels >= full_hd_pixels && rate.valid && rate.fps > x264_fps_warn_above)
        add(r, "warn", "OBS encodes your stream on the processor (x264) at 1080p60.",
            "Fix: in OBS on your Streaming PC, open Settings > Output and pick a hardware encoder (NVENC, AMD or "
            "QuickSync), or use 30 fps.");
    // Parts that are empty or 0 are left out. With everything given it reads like "OBS stream
    // encoder setting: x264 (processor), CBR, 6000 Kbps."
    std::string line = "OBS stream encoder setting: ";
    line += x264 ? std::string("x264 (processor)") : "'" + enc.get("id").str() + "'";
    const std::string rc = enc.get("rate_control").str();
    if (!rc.empty()) line += ", " + rc;
    if (bitrate != 0) line += ", " + num(bitrate) + " Kbps";
    add(r, "info", line + ".");
}

StreamTestResult evaluate_stream_result(const qv::JsonValue& document) {
    StreamTestResult r;
    const qv::JsonValue& inventory = document.get("inventory");
    const qv::JsonValue& transport = document.get("transport");
    judge_picture(transport, inventory, r);
    judge_sources(inventory, r);
    judge_sound_tracks(transport, r);
    judge_link(transport, r);
    judge_obs_video(inventory, r);
    judge_stream_encoder(inventory, r);
    // Added whatever the judges found, since the reading says nothing about these stages.
    add(r, "info",
        "Not tested here: encoding, your upload and the streaming service. While you stream, open OBS > View > Docks "
        "> Stats and watch \"Frames skipped due to encoding lag\".");
    const std::string picture = transport.get("picture").str();
    // One track with signal is enough, but a single unverified track spoils completeness. Muted,
    // quiet or missing tracks don't, as long as another has signal.
    bool signal = false, unverified = false;
    const qv::JsonValue& audio = transport.get("audio");
    if (audio.is_array())
        for (const qv::JsonValue& a : audio.items) {
            const std::string s = a.get("state").str();
            signal = signal || s == "signal";
            unverified = unverified || s == "unverified";
        }
    // Says how much was measured, not how well it went: a reading with 5% late frames can be
    // complete, while a waiting or frozen picture makes it incomplete. A sound-only feed qualifies
    // through "optional".
    r.complete = (picture == "receiving" || picture == "optional") && signal && !unverified &&
                 inventory.get("complete").truthy() && transport.get("link").get("state").str() == "measured" &&
                 inventory.get("render").get("state").str() == "measured";
    r.word = "done";
    return r;
}

}  // namespace qvchecks
