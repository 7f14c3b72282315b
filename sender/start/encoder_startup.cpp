/*
 * Brings up the D3D11 device, wraps it as an FFmpeg hardware device and opens the video and AAC
 * encoders on top. The device step must succeed first, because the video step dereferences the
 * stored device. FFmpeg and the other users of the device share one lock through two small
 * callbacks. Failures print their line and return an exit code.
 */
#include "sender/start/encoder_startup.h"

#include "platform/gpu/ffmpeg_overlay.h"

namespace qvsender {

namespace {
void device_lock(void* ctx) { static_cast<qvplat::gpu::MultithreadLock*>(ctx)->enter(); }
void device_unlock(void* ctx) { static_cast<qvplat::gpu::MultithreadLock*>(ctx)->leave(); }
}  // namespace

// The encoder goes before the FFmpeg device it was built on. The D3D11 device is a member and
// outlives this body, so the lock callbacks stay valid. The function pointer is checked in case
// FFmpeg was never loaded.
VideoStart::~VideoStart() {
    encoder.release();
    if (hw_device && ffmpeg().av_buffer_unref) ffmpeg().av_buffer_unref(&hw_device);
}

int create_device(std::uint32_t adapter, VideoStart& v, const Lines& lines) {
    if (qvplat::gpu::Device::create(adapter, v.device) != qvplat::gpu::s_ok) {
        std::fprintf(lines.err, "no D3D11 device\n");
        return 3;
    }
    v.device->multithread().set_multithread_protected(true);
    return 0;
}

int open_video(VideoEncoderIn& in, bool kbps_given, VideoStart& v, const Lines& lines) {
    auto& f = ffmpeg();
    if (in.qsv_allowed)
        std::fprintf(lines.out, "Intel Quick Sync: on (untested on Intel hardware; tried after NVIDIA and AMD)\n");
    v.hw_device = f.av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
    auto* hw = v.hw_device ? qvplat::gpu::d3d11_device_context(v.hw_device) : nullptr;
    if (hw) {
        qvplat::gpu::attach_device(v.hw_device, v.device);
        // The callbacks must be in place before the init call; FFmpeg installs a lock of its own
        // when none is set.
        hw->lock = &device_lock;
        hw->unlock = &device_unlock;
        hw->lock_ctx = &v.device->multithread();
    }
    if (!v.hw_device || f.av_hwdevice_ctx_init(v.hw_device) < 0) {
        std::fprintf(lines.err, "hwdevice init failed\n");
        return 5;
    }
    in.hw_device = v.hw_device;
    v.encoder = VideoEncoderOut{};
    int r = open_video_encoder(in, v.encoder, lines);
    // Any failure triggers the retry, a failed frame pool (5) as well as no encoder (6).
    if (r != 0 && in.hq1440) {
        std::fprintf(lines.err, "video startup: %dx%d@%d did not open; retrying at %dx%d@%d\n", in.width, in.height,
                     in.fps, 1920, 1080, in.fps);
        // The record holds raw buffer pointers, so it must be released before being overwritten or
        // they would leak.
        v.encoder.release();
        v.encoder = VideoEncoderOut{};
        in.hq1440 = false;
        in.width = 1920;
        in.height = 1080;
        if (!kbps_given) in.kbps = 12000;
        r = open_video_encoder(in, v.encoder, lines);
    }
    // Code 5 has already printed its own line; only 6 still needs a message.
    if (r == 6) {
        std::fprintf(lines.err, "Hardware encoder open failed (%s): %s (NO_ENCODER)%s\n", v.encoder.name.c_str(),
                     av_error_text(v.encoder.last_error).c_str(),
                     qsv_note(v.encoder.qsv_skipped, v.encoder.qsv_tried).c_str());
        return 6;
    }
    if (r != 0) return r;
    std::fprintf(lines.out, "video startup: %dx%d@%d %d kbps encoder=%s (%s)\n", in.width, in.height, in.fps, in.kbps,
                 v.encoder.name.c_str(), v.encoder.settings.c_str());
    return 0;
}

// The error is written only on failure, and a context that fails to open is freed by its smart
// pointer.
CodecContextPtr open_aac(int channels, std::int64_t bit_rate, int* error) {
    auto& f = ffmpeg();
    const AVCodec* aac = f.avcodec_find_encoder_by_name("aac");
    if (!aac) {
        if (error) *error = AVERROR_ENCODER_NOT_FOUND;
        return nullptr;
    }
    CodecContextPtr c(f.avcodec_alloc_context3(aac));
    if (!c) {
        if (error) *error = AVERROR(ENOMEM);
        return nullptr;
    }
    c->sample_rate = 48000;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = bit_rate;
    c->time_base = AVRational{1, 48000};
    f.av_channel_layout_default(&c->ch_layout, channels);
    const int r = f.avcodec_open2(c.get(), aac, nullptr);
    if (r < 0) {
        if (error) *error = r;
        return nullptr;
    }
    return c;
}

int open_main_aac(CodecContextPtr& out, const Lines& lines) {
    int err = 0;
    out = open_aac(2, 160000, &err);
    if (!out) {
        std::fprintf(lines.err, "aac open failed: %s\n", av_error_text(err).c_str());
        return 5;
    }
    return 0;
}

}  // namespace qvsender
