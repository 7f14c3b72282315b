// The simulated hardware encoder against FFmpeg's own libx264 encoder on the
// same 1920x1080 NV12 pictures with the same settings: the stand-in through
// the sender's overlay (the hardware name, its pool frames, its own thread)
// and libx264 opened directly with the options the stand-in gives it, both
// reading the pictures where they lie in the pool's slices. CPU per frame of
// this process (all threads), in alternating rounds, with one encoder
// thread and with the slice threads the stand-in uses at 1080p60 (its thread
// count set through QV_STANDIN_ENCODER_THREADS); the ratio
// is the stand-in's over libx264's. The ffmpeg command line's encoder on the
// same pictures (its encoding less its only reading and converting) is
// printed beside it, as the whole-sender benchmark takes it. Last, both paced
// at 60 fps, as the sender hands pictures over, against back to back.
//
// Run from the build's bin folder's parent (the FFmpeg libraries are loaded
// from bin/ffmpeg beside the program) with the ffmpeg command in PATH.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/ffmpeg_overlay.h"
#include "platform/gpu/video_processor.h"
#include "sender/start/encoder_startup.h"
#include "sender/start/ffmpeg_startup.h"
#include "bench/x264_reference.h"

namespace gpu = qvplat::gpu;
using namespace qvsender;

namespace {

constexpr int W = 1920, H = 1080, FPS = 60, FRAMES = 240, ROUNDS = 5, POOL = 6;

using qvbench::cpu_seconds;

// The stand-in with its pool's slots held, each holding one picture
// converted by the video processor.
struct StandIn {
    VideoStart v;
    std::vector<FramePtr> slots;
};

bool open_standin(StandIn& s, const std::vector<std::vector<std::uint8_t>>& pictures, int threads) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    Lines lines{sink, sink};
    VideoEncoderIn in;
    in.codec = "h264";
    in.width = W;
    in.height = H;
    in.fps = FPS;
    in.kbps = 10000;
    in.pool = POOL;
    const bool ok = create_device(0, s.v, lines) == 0 && open_video(in, true, s.v, lines) == 0;
    std::fclose(sink);
    if (!ok || s.v.encoder.ctx->thread_count != threads) return false;
    auto& f = ffmpeg();
    std::shared_ptr<gpu::Texture> canvas;
    s.v.device->create_texture({W, H, 1, gpu::Format::bgra8}, canvas);
    gpu::VideoProcessor vp;
    for (const auto& p : pictures) {
        for (int y = 0; y < H; ++y)
            std::memcpy(canvas->slice(0) + static_cast<std::size_t>(y) * canvas->row_pitch(),
                        p.data() + static_cast<std::size_t>(y) * W * 4, W * 4);
        s.slots.emplace_back(f.av_frame_alloc());
        if (f.av_hwframe_get_buffer(s.v.encoder.frame_pool, s.slots.back().get(), 0) < 0) return false;
        std::uint32_t slice = 0;
        gpu::Texture* tex = gpu::frame_texture(s.slots.back().get(), &slice);
        vp.blt(*canvas, 0, nullptr, *tex, slice);
    }
    return true;
}

// libx264 as the stand-in opens it, on the stand-in's pictures.
AVCodecContext* open_direct(int threads) {
    auto& f = ffmpeg();
    const AVCodec* codec = f.avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = codec ? f.avcodec_alloc_context3(codec) : nullptr;
    if (!c) return nullptr;
    c->width = W;
    c->height = H;
    c->time_base = {1, FPS};
    c->framerate = {FPS, 1};
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->bit_rate = 10000 * 1000;
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = static_cast<int>(c->bit_rate / 2);
    c->gop_size = 2 * FPS;
    c->max_b_frames = 0;
    c->thread_count = threads;
    c->thread_type = FF_THREAD_SLICE;
    f.av_opt_set(c->priv_data, "preset", "superfast", 0);
    f.av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    f.av_opt_set(c->priv_data, "forced-idr", "1", 0);
    f.av_opt_set(c->priv_data, "x264-params", "scenecut=0", 0);
    if (f.avcodec_open2(c, codec, nullptr) < 0) f.avcodec_free_context(&c);
    return c;
}

// CPU seconds per frame of FRAMES frames through `enc`, cycling the slots;
// `direct`: the frames handed on point into the slices as the stand-in's do.
// `paced`: one frame every 1/FPS s, as the sender hands them over, rather
// than back to back as the command line takes them.
double encode(AVCodecContext* enc, const std::vector<FramePtr>& slots, bool direct, bool paced) {
    auto& f = ffmpeg();
    PacketPtr pkt(f.av_packet_alloc());
    FramePtr sw(f.av_frame_alloc());
    const double t0 = cpu_seconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES; ++i) {
        if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / FPS));
        AVFrame* slot = slots[static_cast<std::size_t>(i % POOL)].get();
        AVFrame* fr = slot;
        if (direct) {
            std::uint32_t slice = 0;
            gpu::Texture* tex = gpu::frame_texture(slot, &slice);
            const gpu::Texture& t = *tex;
            sw->format = AV_PIX_FMT_NV12;
            sw->width = W;
            sw->height = H;
            sw->data[0] = const_cast<std::uint8_t*>(t.slice(slice));
            sw->data[1] = sw->data[0] + t.row_pitch() * t.desc().height;
            sw->linesize[0] = sw->linesize[1] = static_cast<int>(t.row_pitch());
            sw->buf[0] = f.av_buffer_ref(slot->buf[0]);
            fr = sw.get();
        }
        fr->pts = i;
        fr->pict_type = AV_PICTURE_TYPE_NONE;
        f.avcodec_send_frame(enc, fr);
        if (direct) f.av_frame_unref(sw.get());
        while (f.avcodec_receive_packet(enc, pkt.get()) == 0) f.av_packet_unref(pkt.get());
    }
    f.avcodec_send_frame(enc, nullptr);
    while (f.avcodec_receive_packet(enc, pkt.get()) == 0) f.av_packet_unref(pkt.get());
    return (cpu_seconds(RUSAGE_SELF) - t0) / FRAMES;
}

// The command line's encoder on the same pictures, as bench_sender_whole
// takes it: its encoding less its only reading and converting.
double cli_encoder(const std::vector<std::vector<std::uint8_t>>& pictures) {
    const double enc = qvbench::ffmpeg_feed_seconds(pictures, FRAMES, W, H, FPS, true);
    const double conv = qvbench::ffmpeg_feed_seconds(pictures, FRAMES, W, H, FPS, false);
    return (enc - conv) / FRAMES;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    if (!qvbench::load_ffmpeg_quietly()) return 1;
    const auto pictures = qvbench::counter_pictures(W, H, FPS, POOL);
    const int standin_threads = gpu::standin_encoder_threads(W, H, FPS);
    struct Mode {
        int threads;
        bool paced;
    };
    for (const Mode m : {Mode{1, false}, Mode{standin_threads, false}, Mode{standin_threads, true}}) {
        std::vector<double> ours, theirs, ratio;
        const int threads = m.threads;
        const char* how = m.paced ? "paced at 60 fps" : "back to back";
        for (int r = 0; r < ROUNDS; ++r) {
            StandIn s;
            ::setenv(gpu::standin_threads_env, std::to_string(threads).c_str(), 1);
            if (!open_standin(s, pictures, threads)) {
                std::fprintf(stderr, "the stand-in did not open with %d thread(s)\n", threads);
                return 1;
            }
            AVCodecContext* direct = open_direct(threads);
            if (!direct) {
                std::fprintf(stderr, "libx264 did not open\n");
                return 1;
            }
            double a = 0, b = 0;
            if (r % 2 == 0) {
                a = encode(s.v.encoder.ctx.get(), s.slots, false, m.paced);
                b = encode(direct, s.slots, true, m.paced);
            } else {
                b = encode(direct, s.slots, true, m.paced);
                a = encode(s.v.encoder.ctx.get(), s.slots, false, m.paced);
            }
            ffmpeg().avcodec_free_context(&direct);
            ours.push_back(a * 1e3);
            theirs.push_back(b * 1e3);
            ratio.push_back(a / b);
            std::printf("round %d, %d thread(s), %s: stand-in %.2f ms CPU/frame, libx264 %.2f ms\n", r, threads, how,
                        a * 1e3, b * 1e3);
        }
        std::printf("1920x1080 libx264 superfast zerolatency 10 Mbit/s, %d thread(s), %s: stand-in %.2f ms [%.2f %.2f], "
                    "libx264 directly %.2f ms [%.2f %.2f], ratio %.3f [%.3f %.3f]\n",
                    threads, how, median(ours), *std::min_element(ours.begin(), ours.end()),
                    *std::max_element(ours.begin(), ours.end()), median(theirs),
                    *std::min_element(theirs.begin(), theirs.end()), *std::max_element(theirs.begin(), theirs.end()),
                    median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()));
    }
    std::printf("the command line's encoder on the same pictures (%d threads, encoding less converting): %.2f ms\n",
                standin_threads, cli_encoder(pictures) * 1e3);
    return 0;
}
