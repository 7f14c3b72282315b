/*
 * Puts a simulated D3D11 and QSV hardware path over FFmpeg. The overlay functions recognise
 * objects made here and pass other ones to the real library through g_real, so set_ffmpeg_real
 * must run first. A device is allocated, given its Device by attach_device and initialised; a pool
 * on it then hands out the slices of one texture as frames. A context for a simulated encoder
 * really holds libx264 or libx265, and after open an EncoderEngine drives it on a thread of its
 * own. g_mutex guards the registry of our buffers and the table of encoders.
 */
#include "platform/gpu/ffmpeg_overlay.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/fault.h"
#include "platform/gpu/encoder_engine.h"
#include "platform/leak_suppressions.h"
#include "platform/system/standin_cpu.h"

namespace qvplat::gpu {

namespace {

FfmpegReal g_real;
// These four are looked up by name in set_ffmpeg_real and stay null without library handles.
decltype(&::av_buffer_create) g_buffer_create = nullptr;
decltype(&::av_frame_unref) g_frame_unref = nullptr;
decltype(&::av_frame_make_writable) g_frame_make_writable = nullptr;
decltype(&::av_packet_move_ref) g_packet_move_ref = nullptr;

// Tells the two record types apart, once g_ours has shown that a buffer is one of ours.
constexpr std::uint32_t device_magic = 0x51564444;   // "QVDD"
constexpr std::uint32_t frames_magic = 0x51564646;   // "QVFF"

// The FFmpeg record comes first: the buffer's data pointer is read as it.
struct FakeDevice {
    AVHWDeviceContext ctx{};
    std::uint32_t magic = device_magic;
    AVD3D11VADeviceContext d3d{};
    // Keeps the device alive; the raw pointer in d3d.device holds no count of its own.
    std::shared_ptr<Device> hold;
    AVBufferRef* parent = nullptr;   // the D3D11 device a QSV device was derived from
};

struct FakeFrames {
    AVHWFramesContext ctx{};
    std::uint32_t magic = frames_magic;
    AVD3D11VAFramesContext d3d{};
    // Shared with a QSV pool derived from this one, so both show the same slices.
    std::shared_ptr<Texture> texture;
    std::mutex mutex;
    // One flag per slice, true while a frame's buffer holds it; guarded by mutex. It stays empty
    // in a derived pool, which hands out no slices.
    std::vector<bool> used;
    AVBufferRef* parent = nullptr;   // the D3D11 pool a QSV pool was derived from
};

// Recursive because dropping a pool reference under the lock, as open and free_context do, can run
// free_fake on the same thread, and that locks again.
std::recursive_mutex g_mutex;
std::set<const void*> g_ours;   // data pointers of our device and frame buffers

// Looks the address up before anything is read through it, since a real FFmpeg buffer must not be
// read as one of our records. A further reference from buffer_ref carries the same data pointer
// and is recognised too.
bool ours(const AVBufferRef* ref) {
    if (!ref) return false;
    std::lock_guard g(g_mutex);
    return g_ours.count(ref->data) != 0;
}

FakeDevice* as_device(const AVBufferRef* ref) {
    if (!ours(ref)) return nullptr;
    auto* d = reinterpret_cast<FakeDevice*>(ref->data);
    return d->magic == device_magic ? d : nullptr;
}

FakeFrames* as_frames(const AVBufferRef* ref) {
    if (!ours(ref)) return nullptr;
    auto* f = reinterpret_cast<FakeFrames*>(ref->data);
    return f->magic == frames_magic ? f : nullptr;
}

// Runs when the last reference to a device or pool buffer goes. The address leaves g_ours first:
// once the memory is freed, an unrelated buffer may get the same address and must not be taken for
// ours. The references the record holds are dropped before the record itself is deleted.
template <class T>
void free_fake(void*, std::uint8_t* data) {
    {
        std::lock_guard g(g_mutex);
        g_ours.erase(data);
    }
    std::unique_ptr<T> owned(reinterpret_cast<T*>(data));
    owned->magic = 0;
    if (owned->parent) g_real.buffer_unref(&owned->parent);
    if constexpr (std::is_same_v<T, FakeFrames>) {
        if (owned->ctx.device_ref) g_real.buffer_unref(&owned->ctx.device_ref);
    }
}

// Hands the record over to a counted buffer that deletes it through free_fake. Until that buffer
// exists obj remains the owner, so release comes after the check.
template <class T>
AVBufferRef* wrap(std::unique_ptr<T> obj) {
    auto* raw = obj.get();
    AVBufferRef* ref = g_buffer_create(reinterpret_cast<std::uint8_t*>(raw), sizeof(T), &free_fake<T>, nullptr, 0);
    if (!ref) return nullptr;
    obj.release();  // the buffer owns it now
    std::lock_guard g(g_mutex);
    g_ours.insert(raw);
    return ref;
}

// The simulated hardware encoders.
struct SimName {
    const char* name;
    const char* vendor;   // "nvidia", "amd", "intel"
    bool h264;
};
// Sentinels, sim_of and find_encoder pair this table with the codecs by index and count to 6, so a
// new entry means changing all of them.
constexpr SimName sim_names[] = {
    {"h264_nvenc", "nvidia", true}, {"hevc_nvenc", "nvidia", false}, {"h264_amf", "amd", true},
    {"hevc_amf", "amd", false},     {"h264_qsv", "intel", true},     {"hevc_qsv", "intel", false},
};

struct Sentinels {
    AVCodec codecs[6]{};
    Sentinels() {
        for (int i = 0; i < 6; ++i) {
            codecs[i].name = sim_names[i].name;
            codecs[i].long_name = sim_names[i].name;
            codecs[i].type = AVMEDIA_TYPE_VIDEO;
            codecs[i].id = sim_names[i].h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
        }
    }
};
Sentinels& sentinels() {
    static Sentinels s;
    return s;
}

// A simulated codec is known by its address, not its name, so the caller must pass on the very
// pointer find_encoder returned. The static object in sentinels keeps these addresses fixed.
const SimName* sim_of(const AVCodec* c) {
    auto& s = sentinels();
    for (int i = 0; i < 6; ++i)
        if (c == &s.codecs[i]) return &sim_names[i];
    return nullptr;
}

struct SimEncoder {
    const SimName* sim = nullptr;
    std::map<std::string, std::string> options;
    AVBufferRef* frames = nullptr;   // the hardware pool, kept aside while the software encoder runs
    AVFrame* picture = nullptr;      // what goes to the software encoder, kept from frame to frame
    std::shared_ptr<EncoderEngine> engine;   // the card's engine, once the encoder is open
    std::string thread_name;                 // the engine's and its encoder's threads
};
// Guarded by g_mutex. A std::map leaves an entry where it is while others come and go; open
// depends on that when it gives the engine a pointer to the entry's picture.
std::map<const AVCodecContext*, SimEncoder> g_encoders;
std::atomic<unsigned> g_engines_started{0};

SimEncoder* encoder_of(const AVCodecContext* ctx) {
    auto it = g_encoders.find(ctx);
    return it == g_encoders.end() ? nullptr : &it->second;
}

// Vendor options are set on the context's priv_data, so the entry is searched by that pointer. A
// call on the context itself finds nothing here and goes to the real library.
SimEncoder* encoder_of_priv(const void* priv) {
    for (auto& [ctx, e] : g_encoders)
        if (ctx->priv_data == priv) return &e;
    return nullptr;
}

bool in(const std::string& v, std::initializer_list<const char*> list) {
    for (const char* x : list)
        if (v == x) return true;
    return false;
}

// Accepts digits with an optional leading minus: "-1" passes, while "", "-" and "+1" do not. The
// size of the number is not checked.
bool is_int(const std::string& v) {
    if (v.empty()) return false;
    std::size_t i = v[0] == '-' ? 1 : 0;
    if (i == v.size()) return false;
    for (; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}

// The vendor's option vocabulary: 0, AVERROR_OPTION_NOT_FOUND or AVERROR(ERANGE).
int check_option(const SimName& s, const std::string& name, const std::string& v) {
    // An unknown name and a bad value give different errors. For an nvidia encoder, preset "p8" is
    // out of range; for an amd one, preset is not found at all, whatever its value.
    if (qvplat::fault::hit("gpu.option.refused", name)) return AVERROR_OPTION_NOT_FOUND;
    const std::string vendor = s.vendor;
    auto bad = [] { return AVERROR(ERANGE); };
    if (vendor == "nvidia") {
        if (name == "preset") return in(v, {"p1", "p2", "p3", "p4", "p5", "p6", "p7"}) ? 0 : bad();
        if (name == "tune") return in(v, {"hq", "ll", "ull", "lossless"}) ? 0 : bad();
        if (name == "rc") return in(v, {"constqp", "vbr", "cbr"}) ? 0 : bad();
        if (name == "multipass") return in(v, {"disabled", "qres", "fullres"}) ? 0 : bad();
        if (name == "delay" || name == "forced-idr") return is_int(v) ? 0 : bad();
    } else if (vendor == "amd") {
        if (name == "usage") return in(v, {"transcoding", "ultralowlatency", "lowlatency", "webcam"}) ? 0 : bad();
        if (name == "quality") return in(v, {"speed", "balanced", "quality"}) ? 0 : bad();
        if (name == "rc") return in(v, {"cqp", "cbr", "vbr_peak", "vbr_latency"}) ? 0 : bad();
        if (name == "preanalysis" || name == "enforce_hrd" || name == "filler_data") return in(v, {"0", "1"}) ? 0 : bad();
        if (s.h264 && (name == "max_b_frames" || name == "bf")) return is_int(v) ? 0 : bad();
    } else {
        if (name == "preset")
            return in(v, {"veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"}) ? 0 : bad();
        if (name == "async_depth" || name == "look_ahead" || name == "forced_idr" || name == "low_power")
            return is_int(v) ? 0 : bad();
    }
    return AVERROR_OPTION_NOT_FOUND;
}

// The software encoder's speed for the vendor's settings.
const char* x264_preset(const SimEncoder& e) {
    // An option that was never set reads as an empty string and takes the last branch: ultrafast
    // for nvidia and amd, superfast for intel. For example, nvidia "p4" gives superfast and "p6"
    // veryfast.
    auto get = [&](const char* k) {
        auto it = e.options.find(k);
        return it == e.options.end() ? std::string() : it->second;
    };
    const std::string vendor = e.sim->vendor;
    if (vendor == "nvidia") {
        const std::string p = get("preset");
        return (p == "p5" || p == "p6" || p == "p7") ? "veryfast" : (p == "p4" ? "superfast" : "ultrafast");
    }
    if (vendor == "amd") {
        const std::string q = get("quality");
        return q == "quality" ? "veryfast" : (q == "balanced" ? "superfast" : "ultrafast");
    }
    const std::string p = get("preset");
    return (p == "medium" || p == "slow" || p == "slower" || p == "veryslow") ? "veryfast" : "superfast";
}

std::uint32_t vendor_of_frames(const FakeFrames* f) {
    if (!f) return 0;
    // A derived pool is traced back to the pool it came from, and the vendor read from that pool's
    // device. The 0 returned on failure becomes "none" in vendor_name, which matches no encoder.
    const FakeFrames* base = f->parent ? as_frames(f->parent) : f;
    if (!base) return 0;
    const FakeDevice* d = as_device(base->ctx.device_ref);
    return d && d->hold ? d->hold->vendor_id() : 0;
}

int frame_rate(const AVCodecContext* ctx) {
    // Whole frames per second, rounded down: 30000/1001 gives 29. Without a frame rate the time
    // base is turned over, so 1/60 gives 60, and with neither set 60 is assumed.
    if (ctx->framerate.num > 0 && ctx->framerate.den > 0) return ctx->framerate.num / ctx->framerate.den;
    return ctx->time_base.num > 0 ? ctx->time_base.den / ctx->time_base.num : 60;
}

void release_job(EncodeJob& job) {
    // The slot goes first: giving it back runs release_slice, which writes into the pool's record,
    // and the pool reference may be the last thing keeping that record alive.
    if (job.slot) g_real.buffer_unref(&job.slot);
    if (job.pool) g_real.buffer_unref(&job.pool);
}

// One picture into the software encoder, on the engine's thread. It reads
// the pool's picture where it lies, as a hardware encoder reads its input
// texture: for NV12 the frame handed on points into the texture slice and
// holds the pool slot until the encoder lets go of it. Planar input (x265)
// gets the chroma split into a frame kept per encoder.
int encode_job(AVCodecContext* ctx, AVFrame*& sw, const EncodeJob& job) {
    // Made for the first picture. sw refers to the encoder's own pointer, so the frame is found
    // again next time and freed by free_context.
    if (!sw && !(sw = g_real.frame_alloc())) return AVERROR(ENOMEM);
    const Texture* tex = job.texture;   // read only: the slot's picture stays as the caller left it
    // The pool's texture is rounded up to even sizes, so it can be larger than the picture: for a
    // width of 1919 the texture has 1920 and w is 1919.
    const int w = std::min<int>(ctx->width, static_cast<int>(tex->desc().width));
    const int h = std::min<int>(ctx->height, static_cast<int>(tex->desc().height));
    auto* src = const_cast<std::uint8_t*>(tex->slice(job.slice));   // AVFrame's planes are not const
    const std::size_t pitch = tex->row_pitch();
    std::uint8_t* chroma = src + pitch * tex->desc().height;
    if (ctx->pix_fmt == AV_PIX_FMT_NV12) {
        if (!g_frame_unref) return AVERROR(ENOSYS);
        sw->format = AV_PIX_FMT_NV12;
        sw->width = w;
        sw->height = h;
        sw->data[0] = src;
        sw->data[1] = chroma;
        sw->linesize[0] = sw->linesize[1] = static_cast<int>(pitch);
        // With a counted buffer, avcodec_send_frame takes a reference and does not copy the
        // pixels. The pool slot thus stays taken for as long as the encoder keeps the picture.
        sw->buf[0] = g_real.buffer_ref(job.slot);
        if (!sw->buf[0]) return AVERROR(ENOMEM);
        sw->pts = job.pts;
        sw->pict_type = job.pict_type;
        const int r = g_real.send_frame(ctx, sw);
        // Drops this function's own reference, also after a failed send, and empties the frame for
        // the next job.
        g_frame_unref(sw);
        return r;
    }
    // The first picture allocates the planes and later ones reuse them. The encoder may still hold
    // the previous picture, so the frame is made writable before it is filled, which copies it if
    // it is shared.
    if (!sw->buf[0]) {
        sw->format = ctx->pix_fmt;
        sw->width = ctx->width;
        sw->height = ctx->height;
        if (const int r = g_real.frame_get_buffer(sw, 0); r < 0) return r;
    } else if (!g_frame_make_writable || g_frame_make_writable(sw) < 0) {
        return AVERROR(ENOMEM);
    }
    for (int y = 0; y < h; ++y) std::memcpy(sw->data[0] + y * sw->linesize[0], src + y * pitch, static_cast<std::size_t>(w));
    // Splits the alternating U and V bytes into two planes. A 1920 x 1080 picture has 540 chroma
    // rows of 960 pairs.
    for (int y = 0; y < h / 2; ++y) {
        const std::uint8_t* row = chroma + y * pitch;
        std::uint8_t* u = sw->data[1] + y * sw->linesize[1];
        std::uint8_t* v = sw->data[2] + y * sw->linesize[2];
        for (int x = 0; x < w / 2; ++x) {
            u[x] = row[2 * x];
            v[x] = row[2 * x + 1];
        }
    }
    sw->pts = job.pts;
    sw->pict_type = job.pict_type;
    return g_real.send_frame(ctx, sw);
}

// The engine's calls for one software encoder context.
EngineCalls engine_calls(AVCodecContext* ctx, AVFrame** picture, AVDictionary** options) {
    EngineCalls c;
    // The context's own codec is passed, since that is the software encoder; the codec the caller
    // names is a mere marker. The options pointer is used in this call alone, and start waits for
    // its result, so the caller's dictionary need not live longer.
    c.open = [ctx, options] { return g_real.open(ctx, ctx->codec, options); };
    // Goes through the pointer's address because encode_job fills it in on the first picture.
    c.encode = [ctx, picture](const EncodeJob& job) { return encode_job(ctx, *picture, job); };
    // A null frame tells the encoder that its input has ended; receive then yields what is left.
    c.flush = [ctx] { return g_real.send_frame(ctx, nullptr); };
    c.receive = [ctx](AVPacket* pkt) { return g_real.receive_packet(ctx, pkt); };
    c.release = [](EncodeJob& job) { release_job(job); };
    c.packet_alloc = [] { return g_real.packet_alloc(); };
    c.packet_free = [](AVPacket** p) { g_real.packet_free(p); };
    c.packet_move = [](AVPacket* dst, AVPacket* src) { g_packet_move_ref(dst, src); };
    return c;
}

}  // namespace

int standin_encoder_threads(int width, int height, int fps) {
    constexpr double pixels_per_thread = 30e6;   // a second's worth, see the header
    constexpr int most = 8;
    // The environment variable wins only with a number from 1 to 8; text that is no number reads
    // as 0 and is ignored, like other values outside the range.
    if (const char* given = std::getenv(standin_threads_env)) {
        const long n = std::strtol(given, nullptr, 10);
        if (n >= 1 && n <= most) return static_cast<int>(n);
    }
    // 1920 x 1080 at 60 is about 124.4 million pixels a second, which makes 4.15 and so 5 threads.
    // 1280 x 720 at 30 stays at 1, and 3840 x 2160 at 60 would need 17 and is held to 8.
    const double rate = static_cast<double>(std::max(width, 0)) * std::max(height, 0) * std::max(fps, 1);
    const int n = static_cast<int>(std::ceil(rate / pixels_per_thread));
    return std::clamp(n, 1, most);
}

void set_ffmpeg_real(const FfmpegReal& real, void* const* handles) {
    g_real = real;
    // The order of the handles is fixed: entry 0 must be the libavutil handle and entry 2 the
    // libavcodec one, as the names looked up in them show.
    void* util = handles ? handles[0] : nullptr;
    g_buffer_create = util ? reinterpret_cast<decltype(&::av_buffer_create)>(dlsym(util, "av_buffer_create")) : nullptr;
    g_frame_unref = util ? reinterpret_cast<decltype(&::av_frame_unref)>(dlsym(util, "av_frame_unref")) : nullptr;
    g_frame_make_writable =
        util ? reinterpret_cast<decltype(&::av_frame_make_writable)>(dlsym(util, "av_frame_make_writable")) : nullptr;
    void* codec = handles ? handles[2] : nullptr;
    g_packet_move_ref =
        codec ? reinterpret_cast<decltype(&::av_packet_move_ref)>(dlsym(codec, "av_packet_move_ref")) : nullptr;
}

bool attach_device(AVBufferRef* ref, std::shared_ptr<Device> device) {
    FakeDevice* d = as_device(ref);
    if (!d || !device) return false;
    // The raw pointer must be read before the move, which leaves device empty.
    d->d3d.device = device.get();
    d->hold = std::move(device);
    return true;
}

AVD3D11VADeviceContext* d3d11_device_context(AVBufferRef* ref) {
    FakeDevice* d = as_device(ref);
    return d ? &d->d3d : nullptr;
}

AVD3D11VAFramesContext* d3d11_frames_context(AVBufferRef* ref) {
    FakeFrames* f = as_frames(ref);
    return f ? &f->d3d : nullptr;
}

Texture* frame_texture(const AVFrame* frame, std::uint32_t* slice) {
    if (!frame || (frame->format != AV_PIX_FMT_D3D11 && frame->format != AV_PIX_FMT_QSV)) return nullptr;
    // In frames of our pools data[0] is the Texture pointer and data[1] the slice number itself,
    // not addresses of pixels. Frames of other pools are therefore turned away before either is
    // read.
    if (!as_frames(frame->hw_frames_ctx)) return nullptr;
    if (slice) *slice = static_cast<std::uint32_t>(reinterpret_cast<std::intptr_t>(frame->data[1]));
    return reinterpret_cast<Texture*>(frame->data[0]);
}

namespace overlay {

const AVCodec* find_encoder(const char* name) {
    if (!name) return nullptr;
    const std::string n = name;
    for (int i = 0; i < 6; ++i) {
        // The simulated names must be tried before the hidden ones, since "h264_nvenc" contains
        // "nvenc" and would be turned away below.
        if (n == sim_names[i].name)
            return qvplat::fault::hit("gpu.encoder.missing", n) ? nullptr : &sentinels().codecs[i];
    }
    // The system's own hardware encoders would depend on this machine's GPU.
    for (const char* hidden : {"nvenc", "_qsv", "_vaapi", "_v4l2m2m", "_amf", "_cuvid"})
        if (n.find(hidden) != std::string::npos) return nullptr;
    return g_real.find_encoder(name);
}

AVCodecContext* alloc_context(const AVCodec* codec) {
    const SimName* s = codec ? sim_of(codec) : nullptr;
    if (!s) return g_real.alloc_context(codec);
    // The context is made for the software encoder from the start, so its priv_data belongs to
    // that encoder. Only the entry in g_encoders marks it as simulated.
    const AVCodec* soft = g_real.find_encoder(s->h264 ? "libx264" : "libx265");
    if (!soft) return nullptr;
    AVCodecContext* ctx = g_real.alloc_context(soft);
    if (!ctx) return nullptr;
    std::lock_guard g(g_mutex);
    g_encoders[ctx].sim = s;
    return ctx;
}

void free_context(AVCodecContext** pctx) {
    if (!pctx || !*pctx) return;
    std::shared_ptr<EncoderEngine> engine;
    std::string thread_name;
    {
        std::lock_guard g(g_mutex);
        if (SimEncoder* e = encoder_of(*pctx)) {
            // Taken out under the lock but stopped after it. stop joins the engine's thread, which
            // may be dropping the last reference to a pool and waiting for g_mutex in free_fake;
            // joining with the lock held could then wait for ever.
            engine = std::move(e->engine);
            thread_name = e->thread_name;
        }
    }
    if (engine) {
        standin_group_end(thread_name);   // while the encoder's threads still run
        engine->stop();
    }
    {
        // The picture and the context are used on the engine's thread, so they are released only
        // after stop has ended it.
        std::lock_guard g(g_mutex);
        auto it = g_encoders.find(*pctx);
        if (it != g_encoders.end()) {
            if (it->second.frames) g_real.buffer_unref(&it->second.frames);
            if (it->second.picture) g_real.frame_free(&it->second.picture);
            g_encoders.erase(it);
        }
    }
    g_real.free_context(pctx);
}

int opt_set(void* obj, const char* name, const char* value, int flags) {
    {
        std::lock_guard g(g_mutex);
        if (SimEncoder* e = encoder_of_priv(obj)) {
            const int r = check_option(*e->sim, name ? name : "", value ? value : "");
            // A result of 0 proves that neither pointer was null: an empty name or value matches
            // nothing in check_option.
            if (r == 0) e->options[name] = value;
            return r;
        }
    }
    return g_real.opt_set(obj, name, value, flags);
}

int opt_set_int(void* obj, const char* name, int64_t value, int flags) {
    {
        std::lock_guard g(g_mutex);
        if (SimEncoder* e = encoder_of_priv(obj)) {
            // Turned into text so that one vocabulary serves both setters: enforce_hrd set to 2 on
            // an amd encoder is refused just like "2".
            const std::string v = std::to_string(value);
            const int r = check_option(*e->sim, name ? name : "", v);
            if (r == 0) e->options[name] = v;
            return r;
        }
    }
    return g_real.opt_set_int(obj, name, value, flags);
}

int open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
    std::unique_lock g(g_mutex);
    SimEncoder* e = ctx ? encoder_of(ctx) : nullptr;
    if (!e) {
        g.unlock();
        return g_real.open(ctx, codec, options);
    }
    const SimName& s = *e->sim;
    // The pixel format and the kind of pool must agree: D3D11 goes with a pool of its own, QSV
    // with one derived from a D3D11 pool. The intel encoders take the derived kind only.
    FakeFrames* frames = as_frames(ctx->hw_frames_ctx);
    const bool qsv_frames = frames && frames->parent;
    const bool wants_qsv = std::string(s.vendor) == "intel";
    if (!frames || (ctx->pix_fmt == AV_PIX_FMT_QSV) != qsv_frames || (wants_qsv && !qsv_frames) ||
        (ctx->pix_fmt != AV_PIX_FMT_D3D11 && ctx->pix_fmt != AV_PIX_FMT_QSV))
        return AVERROR(EINVAL);
    // Another vendor's card does not have this encoder's runtime.
    if (std::string(vendor_name(vendor_of_frames(frames))) != s.vendor) return AVERROR_EXTERNAL;
    if (qvplat::fault::hit("gpu.encoder.open_fails", s.name)) return AVERROR_EXTERNAL;
    if (qvplat::fault::hit("gpu.encoder.max_1080p") && (ctx->width > 1920 || ctx->height > 1080))
        return AVERROR(EINVAL);
    // Chosen under the lock because it reads the stored options. The result is a string literal,
    // so it stays valid after the unlock.
    const char* preset = x264_preset(*e);
    // The software encoder must see plain pictures in memory, so the pool is taken off the
    // context. This reference keeps it alive until free_context.
    AVBufferRef* hw = ctx->hw_frames_ctx;
    ctx->hw_frames_ctx = nullptr;
    ctx->pix_fmt = s.h264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    void* priv = ctx->priv_data;
    // Opening waits for the engine's thread, so the lock is not held across it.
    g.unlock();
    // These go to the real library directly, as they are the software encoder's own options and
    // opt_set would check them against the vendor's list. HEVC gets ultrafast whatever the vendor
    // preset was.
    g_real.opt_set(priv, "preset", s.h264 ? preset : "ultrafast", 0);
    g_real.opt_set(priv, "tune", "zerolatency", 0);
    g_real.opt_set(priv, "forced-idr", "1", 0);
    // A hardware encoder in CBR puts key frames only where asked or at the GOP end.
    g_real.opt_set(priv, s.h264 ? "x264-params" : "x265-params", s.h264 ? "scenecut=0" : "log-level=none:scenecut=0", 0);
    // The card's engine runs beside the caller: the software encoder gets
    // slice threads enough to hold the frame rate there (slices keep each
    // picture's packet one encode away, as a card's low-latency setting).
    ctx->thread_count = s.h264 ? standin_encoder_threads(ctx->width, ctx->height, frame_rate(ctx)) : 1;
    ctx->thread_type = FF_THREAD_SLICE;
    auto engine = std::make_shared<EncoderEngine>();
    // At most four digits keep the name within the 15 characters Linux allows a thread:
    // "qv-encoder-9999" is exactly that long.
    const std::string thread_name = "qv-encoder-" + std::to_string(++g_engines_started % 10000);
    // Paired with standin_group_end, called below when opening fails and otherwise in
    // free_context.
    standin_group_begin(StandIn::encoder, thread_name);
    const int r = engine->start(thread_name, engine_calls(ctx, &e->picture, options));
    g.lock();
    // The entry may have gone while the lock was open, so it is looked up anew. If it has, nobody
    // else owns the pool reference and it is dropped here.
    SimEncoder* again = encoder_of(ctx);
    if (again) {
        if (again->frames) g_real.buffer_unref(&again->frames);
        again->frames = hw;
    } else {
        g_real.buffer_unref(&hw);
    }
    if (r >= 0 && again) {
        again->engine = std::move(engine);
        again->thread_name = thread_name;
    } else {
        // Unlocked first, because destroying an engine that did start joins its thread, and that
        // thread may need g_mutex.
        g.unlock();
        standin_group_end(thread_name);
        engine.reset();
    }
    return r;
}

int send_frame(AVCodecContext* ctx, const AVFrame* frame) {
    std::shared_ptr<EncoderEngine> engine;
    {
        std::lock_guard g(g_mutex);
        // The copied pointer keeps the engine alive for this call. send can wait for room in the
        // queue, so g_mutex is let go first.
        if (SimEncoder* e = ctx ? encoder_of(ctx) : nullptr) engine = e->engine;
    }
    if (!engine) return g_real.send_frame(ctx, frame);
    if (!frame) return engine->flush();
    std::uint32_t slice = 0;
    Texture* tex = frame_texture(frame, &slice);
    if (!tex || !as_frames(frame->hw_frames_ctx) || slice >= tex->desc().array_size || !frame->buf[0])
        return AVERROR(EINVAL);
    EncodeJob job;
    // The job holds references of its own, so the caller may release its frame as soon as this
    // call returns.
    job.slot = g_real.buffer_ref(frame->buf[0]);
    job.pool = g_real.buffer_ref(frame->hw_frames_ctx);
    if (!job.slot || !job.pool) {
        release_job(job);
        return AVERROR(ENOMEM);
    }
    job.texture = tex;
    job.slice = slice;
    job.pts = frame->pts;
    job.pict_type = frame->pict_type;
    // The engine takes over both references whatever it answers; on an error it has already
    // released them.
    return engine->send(job);
}

int receive_packet(AVCodecContext* ctx, AVPacket* pkt) {
    std::shared_ptr<EncoderEngine> engine;
    {
        std::lock_guard g(g_mutex);
        if (SimEncoder* e = ctx ? encoder_of(ctx) : nullptr) engine = e->engine;
    }
    // After a flush this can wait for the next packet, so the lock is not held here either.
    return engine ? engine->receive(pkt) : g_real.receive_packet(ctx, pkt);
}

AVBufferRef* hwdevice_alloc(AVHWDeviceType type) {
    if (type != AV_HWDEVICE_TYPE_D3D11VA) return g_real.hwdevice_alloc(type);
    auto d = std::make_unique<FakeDevice>();
    d->ctx.type = AV_HWDEVICE_TYPE_D3D11VA;
    d->ctx.hwctx = &d->d3d;
    return wrap(std::move(d));
}

int hwdevice_init(AVBufferRef* ref) {
    FakeDevice* d = as_device(ref);
    if (!d) return g_real.hwdevice_init(ref);
    // Succeeds only once a device has been set, normally by attach_device after the allocation.
    return d->d3d.device ? 0 : AVERROR(EINVAL);
}

AVBufferRef* hwframe_alloc(AVBufferRef* device) {
    FakeDevice* d = as_device(device);
    if (!d) return g_real.hwframe_alloc(device);
    if (qvplat::fault::hit("gpu.hwframes.alloc")) return nullptr;
    auto f = std::make_unique<FakeFrames>();
    // The pool holds its device for as long as it lives, and free_fake gives this reference back.
    f->ctx.device_ref = g_real.buffer_ref(device);
    if (!f->ctx.device_ref) return nullptr;
    f->ctx.device_ctx = &d->ctx;
    f->ctx.hwctx = &f->d3d;
    return wrap(std::move(f));
}

int hwframe_init(AVBufferRef* ref) {
    FakeFrames* f = as_frames(ref);
    if (!f) return g_real.hwframe_init(ref);
    if (qvplat::fault::hit("gpu.hwframes.init")) return AVERROR(EINVAL);
    FakeDevice* d = as_device(f->ctx.device_ref);
    if (!d || !d->hold || f->ctx.format != AV_PIX_FMT_D3D11 || f->ctx.sw_format != AV_PIX_FMT_NV12 ||
        f->ctx.width <= 0 || f->ctx.height <= 0 || f->ctx.initial_pool_size <= 0)
        return AVERROR(EINVAL);
    TextureDesc desc;
    // NV12 needs even sides, so odd ones grow by one: 1919 becomes 1920 and 1080 stays. The
    // context keeps the size that was asked for.
    desc.width = static_cast<std::uint32_t>((f->ctx.width + 1) & ~1);
    desc.height = static_cast<std::uint32_t>((f->ctx.height + 1) & ~1);
    desc.array_size = static_cast<std::uint32_t>(f->ctx.initial_pool_size);
    desc.format = Format::nv12;
    desc.bind_flags = f->d3d.BindFlags | bind_decoder;
    if (d->hold->create_texture(desc, f->texture) != s_ok) return AVERROR(ENOMEM);
    f->d3d.texture = f->texture.get();
    // Every slice starts free. The pool has a fixed size and does not grow later.
    f->used.assign(desc.array_size, false);
    return 0;
}

namespace {
void release_slice(void* opaque, std::uint8_t* data) {
    auto* f = static_cast<FakeFrames*>(opaque);
    // Undoes the + 1 from hwframe_get_buffer: a data pointer of 3 stands for slice 2.
    const auto slice = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(data) - 1);
    std::lock_guard g(f->mutex);
    if (slice < f->used.size()) f->used[slice] = false;
}
}  // namespace

int hwframe_get_buffer(AVBufferRef* ref, AVFrame* frame, int flags) {
    FakeFrames* f = as_frames(ref);
    if (!f) return g_real.hwframe_get_buffer(ref, frame, flags);
    // A pool without a texture has not been initialised, and a derived pool gets its frames from
    // hwframe_map.
    if (!frame || !f->texture || f->parent) return AVERROR(EINVAL);
    std::size_t slice = 0;
    {
        std::lock_guard g(f->mutex);
        while (slice < f->used.size() && f->used[slice]) ++slice;
        // All slices are in use: the call fails at once and does not wait for one to come back.
        if (slice == f->used.size()) return AVERROR(ENOMEM);
        f->used[slice] = true;
    }
    // The slot rides in the buffer's data pointer (never dereferenced).
    frame->buf[0] = g_buffer_create(reinterpret_cast<std::uint8_t*>(slice + 1), 0, &release_slice, f, 0);
    // This reference keeps the pool's record alive while the frame is out; release_slice needs the
    // record when the slot comes back.
    frame->hw_frames_ctx = frame->buf[0] ? g_real.buffer_ref(ref) : nullptr;
    if (!frame->buf[0] || !frame->hw_frames_ctx) {
        // Dropping the buffer runs release_slice, which frees the slot. Without a buffer nobody
        // would, so it is called by hand.
        if (frame->buf[0]) g_real.buffer_unref(&frame->buf[0]);
        else release_slice(f, reinterpret_cast<std::uint8_t*>(slice + 1));
        return AVERROR(ENOMEM);
    }
    frame->format = AV_PIX_FMT_D3D11;
    frame->width = f->ctx.width;
    frame->height = f->ctx.height;
    frame->data[0] = reinterpret_cast<std::uint8_t*>(f->texture.get());
    frame->data[1] = reinterpret_cast<std::uint8_t*>(static_cast<std::intptr_t>(slice));
    return 0;
}

int hwdevice_derive(AVBufferRef** dst, AVHWDeviceType type, AVBufferRef* src, int flags) {
    FakeDevice* s = as_device(src);
    if (!s) return g_real.hwdevice_derive(dst, type, src, flags);
    if (type != AV_HWDEVICE_TYPE_QSV) return AVERROR(ENOSYS);
    // Only an intel card can carry a QSV device.
    if (!s->hold || s->hold->vendor_id() != vendor_intel || qvplat::fault::hit("gpu.qsv.no_runtime"))
        return AVERROR_UNKNOWN;
    auto d = std::make_unique<FakeDevice>();
    d->ctx.type = AV_HWDEVICE_TYPE_QSV;
    d->hold = s->hold;
    // The source device stays alive as long as the derived one, and a set parent is how
    // hwframe_derive knows a derived device.
    d->parent = g_real.buffer_ref(src);
    if (!d->parent) return AVERROR(ENOMEM);
    *dst = wrap(std::move(d));
    return *dst ? 0 : AVERROR(ENOMEM);
}

int hwframe_derive(AVBufferRef** dst, AVPixelFormat format, AVBufferRef* device, AVBufferRef* src, int flags) {
    FakeFrames* s = as_frames(src);
    FakeDevice* d = as_device(device);
    if (!s) return g_real.hwframe_derive(dst, format, device, src, flags);
    if (!d || !d->parent || format != AV_PIX_FMT_QSV || !s->texture) return AVERROR(EINVAL);
    if (qvplat::fault::hit("gpu.qsv.frames")) return AVERROR(EINVAL);
    auto f = std::make_unique<FakeFrames>();
    f->ctx.format = AV_PIX_FMT_QSV;
    f->ctx.sw_format = AV_PIX_FMT_NV12;
    f->ctx.width = s->ctx.width;
    f->ctx.height = s->ctx.height;
    f->ctx.initial_pool_size = s->ctx.initial_pool_size;
    f->ctx.device_ref = g_real.buffer_ref(device);
    f->ctx.device_ctx = &d->ctx;
    // No pictures are allocated: the new pool shows the source's texture, and its reference to the
    // source keeps the slots' bookkeeping alive.
    f->texture = s->texture;
    f->parent = g_real.buffer_ref(src);
    if (!f->ctx.device_ref || !f->parent) return AVERROR(ENOMEM);
    *dst = wrap(std::move(f));
    return *dst ? 0 : AVERROR(ENOMEM);
}

int hwframe_map(AVFrame* dst, const AVFrame* src, int flags) {
    FakeFrames* target = dst ? as_frames(dst->hw_frames_ctx) : nullptr;
    if (!target || !src) return g_real.hwframe_map(dst, src, flags);
    if (!target->parent || src->format != AV_PIX_FMT_D3D11 || !as_frames(src->hw_frames_ctx) || !src->buf[0])
        return AVERROR(ENOSYS);
    if (qvplat::fault::hit("gpu.qsv.map")) return AVERROR(EIO);
    // Maps without copying: both frames share one slot, which becomes free only when the last
    // reference to its buffer is gone.
    dst->buf[0] = g_real.buffer_ref(src->buf[0]);
    if (!dst->buf[0]) return AVERROR(ENOMEM);
    dst->format = AV_PIX_FMT_QSV;
    dst->width = src->width;
    dst->height = src->height;
    // The texture and slice number carry over unchanged, so frame_texture reads the mapped frame
    // like the original.
    dst->data[0] = src->data[0];
    dst->data[1] = src->data[1];
    return 0;
}

}  // namespace overlay

}  // namespace qvplat::gpu

QV_LEAK_SUPPRESSIONS
