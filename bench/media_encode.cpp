// CPU per encoded 1920x1080 frame of the sender's video path (video processor
// BGRA -> NV12, the simulated GPU's frame pool and overlay, libx264 at the
// settings the NVENC option set translates to) against the ffmpeg command
// line encoding the same BGRA frames with the same libx264 settings (its own
// colour conversion included). Rounds alternate in one process; the ratio is
// ours / ffmpeg's. Also the video processor alone, in ms per frame.
//
// Run from the build's bin folder's parent (the FFmpeg libraries are loaded
// from bin/ffmpeg beside the program) with the ffmpeg command in PATH.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/ffmpeg_overlay.h"
#include "platform/gpu/video_processor.h"
#include "platform/process/process.h"
#include "sender/start/encoder_startup.h"
#include "sender/start/ffmpeg_startup.h"
#include "bench/x264_reference.h"

namespace gpu = qvplat::gpu;
using namespace qvsender;

namespace {

constexpr int W = 1920, H = 1080, FPS = 60, FRAMES = 120, DISTINCT = 30, ROUNDS = 3;

using qvbench::cpu_seconds;

// Our path: CPU seconds per frame (this process, all threads).
double ours(const std::vector<std::vector<std::uint8_t>>& frames) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    Lines lines{sink, sink};
    VideoStart v;
    if (create_device(0, v, lines) != 0) return -1;
    VideoEncoderIn in;
    in.codec = "h264";
    in.width = W;
    in.height = H;
    in.fps = FPS;
    in.kbps = 10000;
    if (open_video(in, true, v, lines) != 0) return -1;
    std::fclose(sink);
    auto& f = ffmpeg();
    std::shared_ptr<gpu::Texture> canvas;
    v.device->create_texture({W, H, 1, gpu::Format::bgra8}, canvas);
    gpu::VideoProcessor vp;
    PacketPtr pkt(f.av_packet_alloc());
    const double t0 = cpu_seconds(RUSAGE_SELF);
    for (int i = 0; i < FRAMES; ++i) {
        const auto& src = frames[static_cast<std::size_t>(i % DISTINCT)];
        for (int y = 0; y < H; ++y)
            std::memcpy(canvas->slice(0) + static_cast<std::size_t>(y) * canvas->row_pitch(),
                        src.data() + static_cast<std::size_t>(y) * W * 4, W * 4);
        FramePtr fr(f.av_frame_alloc());
        f.av_hwframe_get_buffer(v.encoder.frame_pool, fr.get(), 0);
        std::uint32_t slice = 0;
        gpu::Texture* tex = gpu::frame_texture(fr.get(), &slice);
        {
            gpu::DeviceLockGuard g(v.device->multithread());
            vp.blt(*canvas, 0, nullptr, *tex, slice);
        }
        fr->pts = i;
        f.avcodec_send_frame(v.encoder.ctx.get(), fr.get());
        while (f.avcodec_receive_packet(v.encoder.ctx.get(), pkt.get()) == 0) f.av_packet_unref(pkt.get());
    }
    f.avcodec_send_frame(v.encoder.ctx.get(), nullptr);
    while (f.avcodec_receive_packet(v.encoder.ctx.get(), pkt.get()) == 0) f.av_packet_unref(pkt.get());
    return (cpu_seconds(RUSAGE_SELF) - t0) / FRAMES;
}

// The ffmpeg command line on the same frames: CPU seconds per frame of the child.
double reference(const std::vector<std::vector<std::uint8_t>>& frames) {
    return qvbench::x264_reference_seconds(frames, FRAMES, W, H, FPS);
}

double processor_ms(const std::vector<std::vector<std::uint8_t>>& frames) {
    std::shared_ptr<gpu::Texture> src, dst;
    gpu::Texture::create({W, H, 1, gpu::Format::bgra8}, src);
    gpu::Texture::create({W, H, 1, gpu::Format::nv12}, dst);
    for (int y = 0; y < H; ++y)
        std::memcpy(src->slice(0) + static_cast<std::size_t>(y) * src->row_pitch(),
                    frames[0].data() + static_cast<std::size_t>(y) * W * 4, W * 4);
    gpu::VideoProcessor vp;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES; ++i) vp.blt(*src, 0, nullptr, *dst, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / FRAMES;
}

}  // namespace

int main() {
    if (!qvbench::load_ffmpeg_quietly()) return 1;
    const auto frames = qvbench::counter_pictures(W, H, FPS, DISTINCT);
    double sum_ours = 0, sum_ref = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        const double a = ours(frames);
        const double b = reference(frames);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "round %d failed (is ffmpeg in PATH?)\n", r);
            return 1;
        }
        std::printf("round %d: ours %.2f ms CPU/frame, ffmpeg %.2f ms CPU/frame\n", r, a * 1e3, b * 1e3);
        sum_ours += a;
        sum_ref += b;
    }
    std::printf("encode 1920x1080 h264 (libx264 superfast zerolatency, 10 Mbit/s): ours %.2f ms, ffmpeg %.2f ms, "
                "ratio %.3f (goal <= 1.05)\n",
                sum_ours / ROUNDS * 1e3, sum_ref / ROUNDS * 1e3, sum_ours / sum_ref);
    std::printf("video processor BGRA 1920x1080 -> NV12: %.2f ms per frame\n", processor_ms(frames));
    return 0;
}
