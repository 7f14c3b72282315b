// quorvane-media-driver: a test-only program that pushes generated pictures
// (the simulated "counter" content) and tones through the sender's media
// path (FFmpeg loader, simulated GPU, hardware encoder names, AAC, MPEG-TS,
// SRT dial, writer and reconnection) into a file or to a listener.
//
//   quorvane-media-driver (--file PATH | --to HOST:PORT) [--codec h264|hevc]
//       [--w N] [--h N] [--fps N] [--seconds S] [--tracks N] [--mic]
//       [--sound-only] [--give-up S] [--cue FRAME:NUMBER]... [--hold]
//
// --hold keeps the connection open once everything is written (after the
// "driver frames" line) until a line or the end arrives on standard input:
// SRT's live mode drops at the close whatever is still on its way, so a test
// that judges the stream's last frames lets them arrive first.
//
// --cue marks a video frame and the main sound frame that holds its first
// sample with a sync cue, the way the main loop does: the frame's time stamp
// goes into the cue history and the writer's hooks insert the sender's
// markers (SEI / AAC data element) into the packets that carry it.
//
// With --to the pairing secret comes from QUORVANE_DRIVER_SECRET (64 hex
// digits); the SRT passphrase is derived from it. Exit codes are the
// sender's: 3 FFmpeg missing, 5/6 encoder or output failures.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/pairing.h"
#include "platform/gpu/ffmpeg_overlay.h"
#include "platform/gpu/video_processor.h"
#include "platform/sim/content.h"
#include "sender/media/cue_wiring.h"
#include "sender/start/encoder_startup.h"
#include "sender/start/ffmpeg_startup.h"
#include "sender/media/output.h"
#include "sender/media/output_writer.h"
#include "sender/media/srt_link.h"

using namespace qvsender;
namespace gpu = qvplat::gpu;

namespace {

struct Options {
    std::string file, host;
    int port = 0;
    std::string codec = "h264";
    int w = 320, h = 180, fps = 30;
    double seconds = 3;
    int tracks = 0;
    bool mic = false, sound_only = false;
    double give_up = 0;
    bool hold = false;
    std::vector<std::pair<int, std::uint32_t>> cues;   // frame index, cue number
};

bool read_secret(std::uint8_t out[32]) {
    const char* env = std::getenv("QUORVANE_DRIVER_SECRET");
    if (!env || std::strlen(env) != 64) return false;
    for (int i = 0; i < 32; ++i) {
        unsigned v = 0;
        if (std::sscanf(env + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fills an AAC frame with a sine (both channels) at the given sample index.
void tone(AVFrame* fr, double hz, std::int64_t first) {
    for (int ch = 0; ch < fr->ch_layout.nb_channels; ++ch) {
        auto* p = reinterpret_cast<float*>(fr->data[ch]);
        for (int i = 0; i < fr->nb_samples; ++i)
            p[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * hz * static_cast<double>(first + i) / 48000.0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto v = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--file") o.file = v();
        else if (a == "--to") {
            const std::string t = v();
            o.host = t.substr(0, t.find(':'));
            o.port = std::atoi(t.substr(t.find(':') + 1).c_str());
        } else if (a == "--codec") o.codec = v();
        else if (a == "--w") o.w = std::atoi(v().c_str());
        else if (a == "--h") o.h = std::atoi(v().c_str());
        else if (a == "--fps") o.fps = std::atoi(v().c_str());
        else if (a == "--seconds") o.seconds = std::atof(v().c_str());
        else if (a == "--tracks") o.tracks = std::atoi(v().c_str());
        else if (a == "--mic") o.mic = true;
        else if (a == "--sound-only") o.sound_only = true;
        else if (a == "--give-up") o.give_up = std::atof(v().c_str());
        else if (a == "--hold") o.hold = true;
        else if (a == "--cue") {
            const std::string c = v();
            o.cues.push_back({std::atoi(c.c_str()),
                              static_cast<std::uint32_t>(std::strtoul(c.c_str() + c.find(':') + 1, nullptr, 10))});
        }
        else {
            std::fprintf(stderr, "unknown arg %s\n", a.c_str());
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const Lines lines{stdout, stderr};
    std::filesystem::path folder;
    if (int r = ffmpeg_load_phase("", folder, stdout, stderr)) return r;
    auto& f = ffmpeg();

    VideoStart video;
    VideoEncoderIn vin;
    if (!o.sound_only) {
        if (int r = create_device(0, video, lines)) return r;
        vin.codec = o.codec;
        vin.width = o.w;
        vin.height = o.h;
        vin.fps = o.fps;
        vin.kbps = 2000;
        vin.amf_lan = !o.host.empty();
        if (int r = open_video(vin, false, video, lines)) return r;
    }
    CodecContextPtr main_aac;
    if (int r = open_main_aac(main_aac, lines)) return r;
    std::vector<CodecContextPtr> extra;
    OutputPlan plan;
    for (int t = 0; t < o.tracks; ++t) {
        int err = 0;
        extra.push_back(open_aac(2, 128000, &err));
        if (!extra.back()) return 5;
        plan.tracks.push_back({"Tone " + std::to_string(t + 1), extra.back().get(), false});
        plan.track_names += (t ? "|" : "") + plan.tracks.back().title;
    }
    CodecContextPtr mic;
    if (o.mic) mic = open_mic_aac(f.avcodec_find_encoder_by_name("aac"));

    qvlink::Pairing pairing;
    DialParams dial;
    if (!o.host.empty()) {
        if (!read_secret(pairing.secret.data())) {
            std::fprintf(stderr, "QUORVANE_DRIVER_SECRET needs 64 hex digits\n");
            return 2;
        }
        pairing.host = o.host;
        pairing.paired = true;
        pairing.media_port = o.port;
        pairing.name = "STREAMPC";
        dial.passphrase = qvlink::srt_passphrase(pairing.secret.data());
        dial.paired_target = true;
        dial.pairing = pairing;
        dial.url = "srt://" + o.host + ":" + std::to_string(o.port) +
                   "?mode=caller&transtype=live&latency=180000&pbkeylen=16&connect_timeout=3000&peer_idle_timeout=3000";
        dial.retry = true;
        dial.run_length = o.give_up;
        dial.display_name = pairing.name;
        plan.url = dial.url;
        plan.srt_latency_ms = 180;
    } else {
        plan.url = o.file;
    }
    plan.sound_only = o.sound_only;
    plan.video = o.sound_only ? nullptr : video.encoder.ctx.get();
    plan.main_sound = main_aac.get();
    plan.sound_source = "game";
    plan.mic = mic.get();
    plan.mode = o.sound_only ? CaptureMode::card_sound_only : CaptureMode::synthetic;
    OutputStreams out;
    if (!open_output(plan, out)) {
        close_output(out);
        return 6;
    }
    qvsend::SenderState state;
    LinkFlags flags{state};
    LinkHooks hooks;
    hooks.now = now_s;
    hooks.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    if (!o.host.empty()) {
        const int d = dial_output(dial, &out.ctx->pb, flags, hooks, lines);
        if (d != 1) {
            close_output(out);
            return d == 0 ? 0 : d;
        }
    } else if (f.avio_open2(&out.ctx->pb, plan.url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) {
        close_output(out);
        return 6;
    }
    if (int r = write_output_header(out.ctx); r < 0) {
        std::fprintf(stderr, "header: %s\n", av_error_text(r).c_str());
        close_output(out);
        return 6;
    }

    OutputWriter w;
    w.output = out.ctx;
    w.video_encoder = plan.video;
    w.video = out.video;
    w.main_sound = out.main_sound;
    w.mic = out.mic;
    w.direct_writes = out.mic != nullptr;
    w.may_reconnect = !o.host.empty();
    w.dial = dial;
    w.hevc = o.codec == "hevc";
    CueMarks marks;
    if (!o.cues.empty()) marks.attach(w);

    gpu::VideoProcessor vp;
    std::shared_ptr<gpu::Texture> canvas;
    if (!o.sound_only) video.device->create_texture({static_cast<std::uint32_t>(o.w), static_cast<std::uint32_t>(o.h), 1,
                                                     gpu::Format::bgra8},
                                                    canvas);
    qvplat::sim::Content counter;
    counter.kind = "counter";
    counter.fps = o.fps;
    std::vector<std::pair<AVCodecContext*, AVStream*>> sounds{{main_aac.get(), out.main_sound}};
    for (std::size_t t = 0; t < extra.size(); ++t) sounds.push_back({extra[t].get(), out.extra[t]});
    if (mic) sounds.push_back({mic.get(), out.mic});
    std::int64_t sample = 0;
    int reconnects = 0;
    const int total = static_cast<int>(o.seconds * o.fps);
    const double start = now_s();
    for (int i = 0; i < total && !flags.stop; ++i) {
        const double due = start + static_cast<double>(i) / o.fps;
        if (due > now_s()) std::this_thread::sleep_for(std::chrono::duration<double>(due - now_s()));
        if (take_reconnected(w, hooks)) std::printf("reconnected to %s (reconnect #%d)\n", "STREAMPC", ++reconnects);
        if (!o.sound_only) {
            FramePtr frame(f.av_frame_alloc());
            if (f.av_hwframe_get_buffer(video.encoder.frame_pool, frame.get(), 0) < 0) return 5;
            std::uint32_t slice = 0;
            gpu::Texture* tex = gpu::frame_texture(frame.get(), &slice);
            {
                gpu::DeviceLockGuard g(video.device->multithread());
                // rounded up, so frame i shows counter value i
                qvplat::sim::render_content(counter, (static_cast<std::int64_t>(i) * 1000 + o.fps - 1) / o.fps, o.w, o.h,
                                            canvas->slice(0), canvas->row_pitch());
                vp.blt(*canvas, 0, nullptr, *tex, slice);
            }
            frame->pts = i;
            for (auto [at, cue] : o.cues)
                if (at == i) marks.video.push(i, cue);
            if (w.keyframe_request.exchange(false)) frame->pict_type = AV_PICTURE_TYPE_I;
            if (f.avcodec_send_frame(plan.video, frame.get()) < 0) return 5;
            drain_and_write(w, plan.video, out.video, flags, hooks, lines);
        }
        const std::int64_t due_samples = static_cast<std::int64_t>(i + 1) * 48000 / o.fps;
        while (sample + 1024 <= due_samples) {
            double hz = 440;
            for (auto [at, cue] : o.cues) {
                const std::int64_t first = static_cast<std::int64_t>(at) * 48000 / o.fps;
                if (first >= sample && first < sample + 1024) marks.sound.push(sample, cue);
            }
            for (auto [enc, st] : sounds) {
                FramePtr fr(f.av_frame_alloc());
                fr->nb_samples = enc->frame_size;
                fr->format = enc->sample_fmt;
                f.av_channel_layout_default(&fr->ch_layout, enc->ch_layout.nb_channels);
                if (f.av_frame_get_buffer(fr.get(), 0) < 0) return 5;
                tone(fr.get(), hz, sample);
                hz += 220;
                fr->pts = sample;
                f.avcodec_send_frame(enc, fr.get());
                drain_and_write(w, enc, st, flags, hooks, lines);
            }
            sample += 1024;
        }
    }
    if (out.ctx->pb) {
        if (!o.sound_only) {
            f.avcodec_send_frame(plan.video, nullptr);
            drain_and_write(w, plan.video, out.video, flags, hooks, lines);
        }
        for (auto [enc, st] : sounds) {
            f.avcodec_send_frame(enc, nullptr);
            drain_and_write(w, enc, st, flags, hooks, lines);
        }
        f.av_write_trailer(out.ctx);
    }
    flags.stop = true;
    if (w.reconnect_thread.joinable()) w.reconnect_thread.join();
    std::printf("driver frames %d written %llu dropped %llu\n", total,
                static_cast<unsigned long long>(w.video_written.load()),
                static_cast<unsigned long long>(w.video_dropped.load()));
    std::fflush(stdout);
    if (o.hold) {
        std::string line;
        std::getline(std::cin, line);
    }
    close_output(out);
    return 0;
}
