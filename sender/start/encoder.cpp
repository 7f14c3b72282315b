/*
 * Opens a hardware video encoder by allocating a D3D11 frame pool and walking a fixed candidate
 * list until one context opens. Each candidate passes through a fallback step that picks the
 * option set and may try twice; a single attempt fills the codec context, applies the vendor
 * options and opens it. Quick Sync runs on a QSV device and pool derived from the D3D11 ones, onto
 * which D3D11 frames are mapped. The output record collects the name, settings text and last
 * error, and owns the pools and context until released.
 */
#include "sender/start/encoder.h"

#include <climits>

namespace qvsender {

namespace {

constexpr const char* qsv_env = "QUORVANE_QSV";

bool ends_with(const std::string& s, const char* tail) {
    const std::string t = tail;
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The option set of one attempt; true when it counts as accepted.
bool apply_options(const VideoEncoderIn& in, VideoEncoderOut& out, AVCodecContext* c, const std::string& name,
                   AVBufferRef* qsv_pool, int amf, bool hq, const Lines& lines) {
    auto& f = ffmpeg();
    void* p = c->priv_data;
    if (name.size() >= 5 && name.find("nvenc") != std::string::npos) {
        const std::string preset = !in.preset.empty() ? in.preset : (hq ? "p5" : "p4");
        const std::string tune = !in.tune.empty() ? in.tune : (hq ? "hq" : "ll");
        // Only preset and tune decide acceptance; the results of the other options are ignored, so
        // an encoder that refuses one of those still counts as accepted.
        const bool ok_preset = f.av_opt_set(p, "preset", preset.c_str(), 0) >= 0;
        const bool ok_tune = f.av_opt_set(p, "tune", tune.c_str(), 0) >= 0;
        f.av_opt_set(p, "rc", "cbr", 0);
        f.av_opt_set_int(p, "delay", in.delay, 0);
        f.av_opt_set_int(p, "forced-idr", 1, 0);
        if (!in.multipass.empty()) f.av_opt_set(p, "multipass", in.multipass.c_str(), 0);
        out.settings = "preset=" + preset + " tune=" + tune + " delay=" + std::to_string(in.delay);
        return ok_preset && ok_tune;
    }
    if (qsv_pool) {
        const char* preset = hq ? "medium" : "veryfast";
        const bool ok_preset = f.av_opt_set(p, "preset", preset, 0) >= 0;
        f.av_opt_set_int(p, "async_depth", 1, 0);
        f.av_opt_set_int(p, "look_ahead", 0, 0);
        f.av_opt_set_int(p, "forced_idr", 1, 0);
        const bool ok_low = f.av_opt_set_int(p, "low_power", 0, 0) >= 0;
        out.settings = std::string("preset=") + preset + " async_depth=1 low_power=" + "0";
        return ok_preset && ok_low;
    }
    // AMF options are applied one by one. A refused option is logged, left out of the settings
    // text and keeps its default, so this branch accepts whatever happens.
    if (amf != 0) {
        static const std::pair<const char*, const char*> common[] = {
            {"usage", "ultralowlatency"}, {"quality", "quality"},  {"rc", "cbr"},
            {"preanalysis", "0"},         {"enforce_hrd", "1"},    {"filler_data", "1"},
        };
        static const std::pair<const char*, const char*> h264_only[] = {{"max_b_frames", "0"}, {"bf", "0"}};
        std::string text;
        auto one = [&](const char* k, const char* v) {
            const int r = f.av_opt_set(p, k, v, 0);
            if (r < 0) {
                std::fprintf(lines.err, "encoder %s AMF option %s=%s refused (%s); keeping its default\n",
                             name.c_str(), k, v, av_error_text(r).c_str());
                return;
            }
            if (!text.empty()) text += ' ';
            text += std::string(k) + "=" + v;
        };
        for (const auto& [k, v] : common) one(k, v);
        if (amf == 1)
            for (const auto& [k, v] : h264_only) one(k, v);
        out.settings = text.empty() ? "encoder defaults" : text;
        return true;
    }
    out.settings = "encoder defaults";
    return true;
}

}  // namespace

// The frames go before the device they were derived on. Both pointers end up null, so a second
// call does nothing.
void QsvFrames::release() {
    auto& f = ffmpeg();
    if (frames) f.av_buffer_unref(&frames);
    if (device) f.av_buffer_unref(&device);
    frames = device = nullptr;
}

bool VideoEncoderOut::is_qsv_encoder_name(const std::string& n) { return is_qsv_encoder(n); }

// Safe to repeat, because each pointer is null after its release. The context goes first since it
// holds its own reference to one of the pools.
void VideoEncoderOut::release() {
    ctx.reset();
    qsv.release();
    if (frame_pool) ffmpeg().av_buffer_unref(&frame_pool);
}

const std::vector<std::string>& encoder_candidates(const std::string& codec) {
    static const std::vector<std::string> hevc{"hevc_nvenc", "hevc_amf", "hevc_qsv"};
    static const std::vector<std::string> h264{"h264_nvenc", "h264_amf", "h264_qsv"};
    return codec == "h264" ? h264 : hevc;
}

bool is_qsv_encoder(const std::string& name) { return name.size() > 4 && ends_with(name, "_qsv"); }

int amf_kind(const std::string& name) { return name == "h264_amf" ? 1 : (name == "hevc_amf" ? 2 : 0); }

// Makes one attempt and returns a context the caller owns, or null. The name is stored before the
// open, so after a failure the output still tells which encoder was tried last.
AVCodecContext* open_encoder(const VideoEncoderIn& in, VideoEncoderOut& out, const std::string& name,
                             AVBufferRef* qsv_pool, int amf, bool hq, const Lines& lines) {
    auto& f = ffmpeg();
    const AVCodec* codec = f.avcodec_find_encoder_by_name(name.c_str());
    if (!codec) return nullptr;
    AVCodecContext* c = f.avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    out.name = name;
    c->width = in.width;
    c->height = in.height;
    c->time_base = AVRational{1, in.fps};
    c->framerate = AVRational{in.fps, 1};
    c->pix_fmt = qsv_pool ? AV_PIX_FMT_QSV : AV_PIX_FMT_D3D11;
    // The context gets its own reference, released with it, so the pool in the output record stays
    // valid for the next candidate.
    c->hw_frames_ctx = f.av_buffer_ref(qsv_pool ? qsv_pool : out.frame_pool);
    // kbps * 1000 in 64 bits; the half-second buffer is an int.
    c->bit_rate = static_cast<std::int64_t>(in.kbps) * 1000;
    c->rc_max_rate = c->bit_rate;
    // At 10000 kbps the rate is 10,000,000 bit/s and the buffer 5,000,000 bits. The clamp matters
    // from 4294968 kbps, where half the rate no longer fits an int.
    c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(c->bit_rate / 2, INT_MAX));
    // A key frame interval of two seconds: 120 frames at 60 fps.
    c->gop_size = 2 * in.fps;
    c->max_b_frames = 0;
    const bool accepted = apply_options(in, out, c, name, qsv_pool, amf, hq, lines);
    int r;
    // A refused high-quality option set fails without opening, so the caller can fall back instead
    // of running with half-applied settings. Without hq, a refusal is tolerated and the open goes
    // ahead.
    if (hq && !accepted)
        r = AVERROR(EINVAL);
    else
        r = f.avcodec_open2(c, codec, nullptr);
    out.last_error = r;
    if (r < 0) {
        f.avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}

// Chooses between the 1440p, AMF LAN and plain option sets. The 1440p case is tested first and
// returns on every path, so the LAN fallback below applies only without it.
AVCodecContext* open_encoder_with_fallback(const VideoEncoderIn& in, VideoEncoderOut& out, const std::string& name,
                                           AVBufferRef* qsv_pool, const Lines& lines) {
    const int kind = amf_kind(name);
    // Kind 0 is passed on purpose: without either mode an AMF encoder keeps its own defaults.
    if (!in.amf_lan && !in.hq1440) return open_encoder(in, out, name, qsv_pool, 0, false, lines);
    if (in.hq1440) {
        if (qsv_pool || kind != 0) return open_encoder(in, out, name, qsv_pool, kind, true, lines);
        // hq only changes the defaults for a missing preset or tune (p5 and hq instead of p4 and
        // ll). When both are given, a first hq attempt would use the same values, so it is
        // skipped.
        if (name.find("_nvenc") != std::string::npos && (in.preset.empty() || in.tune.empty())) {
            if (AVCodecContext* c = open_encoder(in, out, name, nullptr, 0, true, lines)) return c;
            std::fprintf(lines.err, "encoder %s 1440p settings refused (%s); trying previous settings\n",
                         name.c_str(), av_error_text(out.last_error).c_str());
        }
        return open_encoder(in, out, name, nullptr, 0, false, lines);
    }
    if (kind != 0) {
        if (AVCodecContext* c = open_encoder(in, out, name, qsv_pool, kind, false, lines)) return c;
        std::fprintf(lines.err, "encoder %s AMF LAN settings refused (%s); trying encoder defaults\n", name.c_str(),
                     av_error_text(out.last_error).c_str());
    }
    return open_encoder(in, out, name, qsv_pool, 0, false, lines);
}

// Returns either both buffers with an empty reason, or neither with a reason ready to print. The
// pool is checked first, so an unsuitable one is reported as such and not as a missing runtime.
QsvFrames derive_qsv_frames(AVBufferRef* device, AVBufferRef* pool) {
    auto& f = ffmpeg();
    QsvFrames q;
    auto pool_reason = [](const char* why) {
        return std::string("Intel Quick Sync setup skipped (QSV_POOL: ") + why + ")";
    };
    if (!device || !pool) {
        q.reason = pool_reason("no D3D11 frame pool");
        return q;
    }
    const auto* fc = reinterpret_cast<const AVHWFramesContext*>(pool->data);
    if (fc->format != AV_PIX_FMT_D3D11) {
        q.reason = pool_reason("the frame pool is not D3D11");
        return q;
    }
    if (fc->sw_format != AV_PIX_FMT_NV12) {
        q.reason = pool_reason("the frames are not NV12");
        return q;
    }
    if (fc->initial_pool_size <= 0) {
        q.reason = pool_reason("the D3D11 pool must have a fixed size");
        return q;
    }
    // The QSV device is derived from the existing D3D11 device instead of being created
    // separately, so both work on the same graphics device and textures can be shared.
    int r = f.av_hwdevice_ctx_create_derived(&q.device, AV_HWDEVICE_TYPE_QSV, device, 0);
    if (r < 0 || !q.device) {
        if (q.device) f.av_buffer_unref(&q.device);
        q.device = nullptr;
        q.reason = "Intel Quick Sync could not start on this graphics card (QSV_NO_RUNTIME: " + av_error_text(r) +
                   "). Normal on a PC without Intel graphics. On an Intel PC: update the Intel graphics driver; on a "
                   "laptop, plug in and make sure the screen Quorvane shows is driven by the Intel chip";
        return q;
    }
    r = f.av_hwframe_ctx_create_derived(&q.frames, AV_PIX_FMT_QSV, q.device, pool, AV_HWFRAME_MAP_DIRECT);
    if (r < 0 || !q.frames) {
        // Also drops the device that was derived successfully, so the caller never sees half a
        // pair.
        q.release();
        q.reason = "Intel Quick Sync can't use Quorvane's picture (QSV_FRAMES: " + av_error_text(r) +
                   "). Please send us a report: this is the part we could not test without an Intel PC";
    }
    return q;
}

// Maps a D3D11 frame as a QSV frame without copying the picture. Returns 0 or a negative FFmpeg
// error; after an error the target may still hold its pool reference, so the caller has to
// unreference it.
int map_to_qsv_frame(AVBufferRef* qsv_pool, const AVFrame* source, AVFrame* target) {
    auto& f = ffmpeg();
    if (!qsv_pool || !source || !target || source->format != AV_PIX_FMT_D3D11) return AVERROR(EINVAL);
    // Format and pool must be set before the mapping, because FFmpeg reads the wanted destination
    // from them.
    target->format = AV_PIX_FMT_QSV;
    target->hw_frames_ctx = f.av_buffer_ref(qsv_pool);
    if (!target->hw_frames_ctx) return AVERROR(ENOMEM);
    int r = f.av_hwframe_map(target, source, AV_HWFRAME_MAP_READ | AV_HWFRAME_MAP_DIRECT);
    if (r < 0) return r;
    r = f.av_frame_copy_props(target, source);
    if (r < 0) return r;
    target->pts = source->pts;
    target->pict_type = source->pict_type;
    return 0;
}

// The text starts with a space because it is appended to the failure line. Skipped wins over
// tried, and neither gives an empty string.
std::string qsv_note(bool skipped, bool tried) {
    if (skipped) return std::string(" Intel graphics: Quick Sync is off in this build (") + qsv_env + "=1 to try it, untested).";
    if (tried) return " Intel Quick Sync was tried and did not open (see the QSV_ line above).";
    return {};
}

// On failure the pool stays in the output record, so the owner must release that record whatever
// the result.
int open_video_encoder(const VideoEncoderIn& in, VideoEncoderOut& out, const Lines& lines) {
    auto& f = ffmpeg();
    const auto& names = encoder_candidates(in.codec);
    out.frame_pool = f.av_hwframe_ctx_alloc(in.hw_device);
    if (!out.frame_pool) {
        std::fprintf(lines.err, "hwframes allocation failed\n");
        return 5;
    }
    auto* fc = reinterpret_cast<AVHWFramesContext*>(out.frame_pool->data);
    // These fields, including the bind flags, have to be set before the init call, which creates
    // the textures from them.
    fc->format = AV_PIX_FMT_D3D11;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = in.width;
    fc->height = in.height;
    fc->initial_pool_size = in.pool;
    static_cast<AVD3D11VAFramesContext*>(fc->hwctx)->BindFlags = D3D11_BIND_RENDER_TARGET;
    if (f.av_hwframe_ctx_init(out.frame_pool) < 0) {
        std::fprintf(lines.err, "hwframes init failed\n");
        return 5;
    }
    bool derived = false;
    bool on_qsv = false;
    for (const auto& name : names) {
        // A candidate unknown to this FFmpeg library is passed over silently and leaves the last
        // error unchanged. If that happens to all of them, the initial encoder-not-found value is
        // what gets reported.
        if (!f.avcodec_find_encoder_by_name(name.c_str())) continue;
        if (is_qsv_encoder(name) && !in.qsv_allowed) {
            out.qsv_skipped = true;
            std::fprintf(lines.err,
                         "encoder %s skipped: Intel Quick Sync is off in this build (untested on Intel graphics; set "
                         "%s=1 and restart Quorvane to try it)\n",
                         name.c_str(), qsv_env);
            continue;
        }
        if (is_qsv_encoder(name)) {
            out.qsv_tried = true;
            if (!derived) {
                derived = true;
                out.qsv = derive_qsv_frames(in.hw_device, out.frame_pool);
            }
            // No open was attempted here, so an error is set by hand for the final message; the
            // precise reason is printed now.
            if (!out.qsv.device || !out.qsv.frames) {
                out.last_error = AVERROR(ENOSYS);
                std::fprintf(lines.err, "%s (trying the next)\n", out.qsv.reason.c_str());
                continue;
            }
            out.ctx.reset(open_encoder_with_fallback(in, out, name, out.qsv.frames, lines));
            if (out.ctx) {
                on_qsv = true;
                break;
            }
            std::fprintf(lines.err, "encoder %s did not open on the derived QSV frames: %s (trying the next)\n",
                         name.c_str(), av_error_text(out.last_error).c_str());
            continue;
        }
        out.ctx.reset(open_encoder_with_fallback(in, out, name, nullptr, lines));
        if (out.ctx) break;
        std::fprintf(lines.err, "encoder %s did not open on this graphics card: %s (trying the next)\n", name.c_str(),
                     av_error_text(out.last_error).c_str());
    }
    // The name is still empty when no attempt got as far as a codec context. If hevc_qsv was the
    // only candidate present and was skipped, the failure line names hevc_qsv instead of nothing.
    if (!out.ctx && out.name.empty() && (out.qsv_tried || out.qsv_skipped)) {
        for (const auto& n : names)
            if (is_qsv_encoder(n)) out.name = n;
    }
    if (on_qsv)
        std::fprintf(lines.out, "Intel Quick Sync: %s opened on QSV frames derived from D3D11 (pool %d)\n",
                     out.name.c_str(), in.pool);
    if (out.ctx && !is_qsv_encoder(out.name)) out.qsv.release();
    return out.ctx ? 0 : 6;
}

}  // namespace qvsender
