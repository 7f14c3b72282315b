#pragma once
// The reference both media benchmarks compare with: the ffmpeg command line
// encoding the same BGRA frames with x264 at the sender's settings, and the
// CPU time it takes, read from this process's and its children's usage.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/ffmpeg_overlay.h"
#include "platform/process/process.h"
#include "platform/sim/content.h"
#include "sender/start/ffmpeg_api.h"
#include "sender/start/ffmpeg_startup.h"

namespace qvbench {

// Loads the sender's FFmpeg libraries with their log quiet, as both media
// benchmarks need before they encode; false when they cannot be loaded.
inline bool load_ffmpeg_quietly() {
    std::filesystem::path folder;
    std::FILE* sink = std::fopen("/dev/null", "w");
    const bool ok = qvsender::ffmpeg_load_phase("", folder, sink, stderr) == 0;
    if (sink) std::fclose(sink);
    if (ok) qvsender::ffmpeg().av_log_set_level(AV_LOG_QUIET);
    return ok;
}

// `count` distinct BGRA pictures of the simulated counter window, w x h, one
// frame period apart at `fps`: the pictures both media benchmarks encode.
inline std::vector<std::vector<std::uint8_t>> counter_pictures(int w, int h, int fps, int count) {
    qvplat::sim::Content c;
    c.kind = "counter";
    c.fps = fps;
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    std::vector<std::vector<std::uint8_t>> frames(static_cast<std::size_t>(count), std::vector<std::uint8_t>(stride * h));
    for (int i = 0; i < count; ++i)
        qvplat::sim::render_content(c, i * 1000 / fps, w, h, frames[static_cast<std::size_t>(i)].data(), stride);
    return frames;
}

// CPU seconds (user + system) of `who`: RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The sender's libx264 settings on the ffmpeg command line, with the slice
// threads the simulated hardware encoder gives libx264 for the size and
// rate (the command line's default would be a thread per core and a half).
inline std::vector<std::string> x264_args(int fps, int threads) {
    return {"-c:v", "libx264", "-threads", std::to_string(threads), "-thread_type", "slice", "-preset", "superfast",
            "-tune", "zerolatency", "-x264-params", "scenecut=0", "-forced-idr", "1", "-b:v", "10M", "-maxrate", "10M",
            "-bufsize", "5M", "-g", std::to_string(2 * fps), "-bf", "0"};
}

// Feeds `count` frames (cycling through `frames`) to the ffmpeg command line,
// which encodes them with x264 (`encode`) or only converts them to NV12,
// scaled to out_w x out_h when given; the child's CPU seconds in all, or -1
// when it could not be fed. Only converting hands the converted frames on
// as they are (wrapped_avframe): the raw-video encoder would copy each one
// out into a packet, a cost the encoding run does not have, and taking it
// away from the encoding would undercount the encoder (by about 1 ms a
// frame at 1080p here).
inline double ffmpeg_feed_seconds(const std::vector<std::vector<std::uint8_t>>& frames, long count, int w, int h,
                                  int fps, bool encode, int out_w = 0, int out_h = 0) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    qvplat::SpawnOptions o;
    o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
              std::to_string(w) + "x" + std::to_string(h), "-r", std::to_string(fps), "-i", "-"};
    const int ew = out_w > 0 ? out_w : w, eh = out_h > 0 ? out_h : h;
    const std::vector<std::string> codec =
        encode ? x264_args(fps, qvplat::gpu::standin_encoder_threads(ew, eh, fps))
               : std::vector<std::string>{"-c:v", "wrapped_avframe"};   // passed on as they are, not copied out
    o.argv.insert(o.argv.end(), codec.begin(), codec.end());
    if (out_w > 0 && out_h > 0 && (out_w != w || out_h != h)) {
        o.argv.push_back("-s");
        o.argv.push_back(std::to_string(out_w) + "x" + std::to_string(out_h));
    }
    for (const char* x : {"-pix_fmt", "nv12", "-f", "null", "-"}) o.argv.push_back(x);
    o.in = qvplat::Stdio::pipe();
    o.out = qvplat::Stdio::null();
    qvplat::Spawned s;
    if (qvplat::spawn(o, s) != qvplat::Err{}) return -1;
    for (long i = 0; i < count; ++i) {
        const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
        if (s.in.write(std::string_view(reinterpret_cast<const char*>(f.data()), f.size())) != qvplat::Err{}) return -1;
    }
    s.in.close();
    s.process.wait(-1);
    return cpu_seconds(RUSAGE_CHILDREN) - before;
}

// Encodes `count` frames with the ffmpeg command line; the child's CPU
// seconds per frame, or -1 when it could not be fed.
inline double x264_reference_seconds(const std::vector<std::vector<std::uint8_t>>& frames, long count, int w,
                                      int h, int fps) {
    const double all = ffmpeg_feed_seconds(frames, count, w, h, fps, true);
    return all < 0 ? -1 : all / static_cast<double>(count);
}

}  // namespace qvbench
