// The encoder choice over a scripted FFmpeg table: candidate order, vendor
// option sets and their fallbacks, Quick Sync derivation and every refusal
// line. Nothing is encoded.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sender/start/encoder.h"
#include "tests/sender/support/ffmpeg_env.h"

namespace {

using qvsender::ffmpeg;

// Runs the encoder choice against fake FFmpeg functions that answer from a Script and log options,
// open attempts and device derivation. SetUp points the global S at the fixture's script and swaps
// the fakes into the ffmpeg() table; run() then calls open_video_encoder, and TearDown puts the
// saved table back. Tests fill the script before the call and afterwards read the result, the log
// and the two temporary output files. A test that needs several runs calls TearDown, replaces
// script and result, and calls SetUp again, in that order. FakeFrames joins a frames context with
// the D3D11 part its hwctx points to.
struct FakeFrames {
    AVHWFramesContext ctx{};
    AVD3D11VAFramesContext d3d{};
};

// The upper fields are set by a test to steer the fakes; the log, the owned objects and the live
// count are filled by the fakes. A default Script knows no encoder and lets every other step
// succeed.
struct Script {
    // Also owns the text that AVCodec::name points to. A set keeps its strings in place when more
    // are added, so those pointers stay valid until the script is replaced.
    std::set<std::string> known;
    std::map<std::string, std::vector<int>> open_results;   // per name, one per attempt; default 0
    std::set<std::string> refused;                          // "option" or "option=value"
    bool pool_alloc_fails = false;
    // Like the two derive results below, this is returned as an FFmpeg code: negative means
    // failure, 0 success.
    int pool_init = 0;
    int derive_device = 0;
    int derive_frames = 0;
    std::vector<std::string> log;
    // The script owns all that the fakes hand out. Unique pointers keep each object at its address
    // while the vectors grow, and objects stay readable even after the code under test has "freed"
    // them.
    std::vector<std::unique_ptr<AVCodecContext>> contexts;
    std::vector<std::unique_ptr<AVCodec>> codecs;
    std::vector<std::unique_ptr<AVBufferRef>> refs;
    FakeFrames pool;
    // Counts references to the derived Quick Sync device and frames that haven't been released. It
    // goes up in make_ref and down in unref, so 0 after a failure means that nothing leaked.
    int live_derived = 0;
    // Only the addresses matter: they mark a reference as the derived device or the derived
    // frames.
    std::uint8_t qsv_device_tag = 0, qsv_frames_tag = 0;
};
// FFmpeg's functions are plain pointers with no room for user data, so the fakes reach the current
// script through this global.
Script* S = nullptr;

// Makes a new reference object for the same data, as av_buffer_ref does. Tests can therefore
// compare data pointers to see whether two references share one buffer.
AVBufferRef* make_ref(std::uint8_t* data) {
    S->refs.push_back(std::make_unique<AVBufferRef>());
    S->refs.back()->data = data;
    if (data == &S->qsv_device_tag || data == &S->qsv_frames_tag) ++S->live_derived;
    return S->refs.back().get();
}

// An unknown name gives null, as with an FFmpeg build that lacks the encoder, and leaves no trace
// in the log.
const AVCodec* find(const char* name) {
    if (!S->known.count(name)) return nullptr;
    S->codecs.push_back(std::make_unique<AVCodec>());
    // Points at the string in the set and not at the argument, whose buffer may be gone once the
    // caller returns.
    S->codecs.back()->name = S->known.find(name)->c_str();
    return S->codecs.back().get();
}
AVCodecContext* alloc(const AVCodec*) {
    S->contexts.push_back(std::make_unique<AVCodecContext>());
    AVCodecContext* c = S->contexts.back().get();
    // The context stands in as its own private data, since opt ignores the object it is given. The
    // other fields start at zero, so values seen later were written by the code under test.
    c->priv_data = c;
    return c;
}
// Logs the attempt before deciding its result, so failed opens show up in opens() too. The " qsv"
// suffix tells an open on Quick Sync frames from one on D3D11 frames.
int open2(AVCodecContext* c, const AVCodec* codec, AVDictionary**) {
    S->log.push_back(std::string("open ") + codec->name + (c->pix_fmt == AV_PIX_FMT_QSV ? " qsv" : ""));
    // Each attempt uses up one scripted result. With {AVERROR(EINVAL), 0} the first open fails and
    // the second works; once the list is empty, or if none was set, opens succeed.
    auto& q = S->open_results[codec->name];
    if (q.empty()) return 0;
    const int r = q.front();
    q.erase(q.begin());
    return r;
}
// Only clears the caller's pointer. The script owns the context, and deleting it here would free
// it twice.
void free_ctx(AVCodecContext** c) { *c = nullptr; }
// Logs first, so refused options are in the log as well. An entry "preset" refuses every preset,
// while "preset=p5" refuses that value only and lets a fallback to p4 through.
int opt(void*, const char* k, const char* v, int) {
    S->log.push_back(std::string(k) + "=" + v);
    return S->refused.count(k) || S->refused.count(std::string(k) + "=" + v) ? AVERROR_OPTION_NOT_FOUND : 0;
}
// Passes numbers on as text, so log and refusals have one form for both kinds, such as "delay=3".
int opt_int(void* o, const char* k, int64_t v, int f) { return opt(o, k, std::to_string(v).c_str(), f); }
AVBufferRef* frames_alloc(AVBufferRef*) {
    if (S->pool_alloc_fails) return nullptr;
    // Links the D3D11 part before the pool is handed out, so the caller can set its bind flags; a
    // test later reads them from script.pool.
    S->pool.ctx.hwctx = &S->pool.d3d;
    return make_ref(reinterpret_cast<std::uint8_t*>(&S->pool.ctx));
}
int frames_init(AVBufferRef*) { return S->pool_init; }
AVBufferRef* ref(const AVBufferRef* r) { return r ? make_ref(r->data) : nullptr; }
// Looks at the data before clearing the pointer, because the live count depends on which buffer
// was released. The reference object itself stays with the script.
void unref(AVBufferRef** r) {
    if (*r && ((*r)->data == &S->qsv_device_tag || (*r)->data == &S->qsv_frames_tag)) --S->live_derived;
    *r = nullptr;
}
// On failure the output isn't touched, so a caller sees null there only if it started with null.
int derive_dev(AVBufferRef** out, AVHWDeviceType, AVBufferRef*, int) {
    S->log.push_back("derive device");
    if (S->derive_device < 0) return S->derive_device;
    *out = make_ref(&S->qsv_device_tag);
    return 0;
}
int derive_frames(AVBufferRef** out, AVPixelFormat, AVBufferRef*, AVBufferRef*, int) {
    if (S->derive_frames < 0) return S->derive_frames;
    *out = make_ref(&S->qsv_frames_tag);
    return 0;
}
// Reports success without changing the target, as does copy_props. What the mapping test finds in
// the target frame was therefore written by map_to_qsv_frame itself.
int map(AVFrame*, const AVFrame*, int) { return 0; }
int copy_props(AVFrame*, const AVFrame*) { return 0; }
// Fixed texts keep the expected lines independent of the installed FFmpeg. A refused option isn't
// in the list and so prints as "Other".
int strerror_(int code, char* buf, size_t n) {
    std::snprintf(buf, n, "%s",
                  code == AVERROR_ENCODER_NOT_FOUND ? "Encoder not found"
                  : code == AVERROR(EINVAL)         ? "Invalid argument"
                  : code == AVERROR(ENOSYS)         ? "Function not implemented"
                  : code == AVERROR_EXTERNAL        ? "Generic error in an external library"
                  : code == AVERROR_UNKNOWN         ? "Unknown error occurred"
                                                    : "Other");
    return 0;
}

class EncoderDecisions : public ::testing::Test {
protected:
    void SetUp() override {
        S = &script;
        auto& f = ffmpeg();
        // The real table has to be saved before it is cleared. Clearing it makes sure that no
        // earlier entry stays in use beside the fakes.
        saved = f;
        f = {};
        f.avcodec_find_encoder_by_name = &find;
        f.avcodec_alloc_context3 = &alloc;
        f.avcodec_open2 = &open2;
        f.avcodec_free_context = &free_ctx;
        f.av_opt_set = &opt;
        f.av_opt_set_int = &opt_int;
        f.av_hwframe_ctx_alloc = &frames_alloc;
        f.av_hwframe_ctx_init = &frames_init;
        f.av_buffer_ref = &ref;
        f.av_buffer_unref = &unref;
        f.av_hwdevice_ctx_create_derived = &derive_dev;
        f.av_hwframe_ctx_create_derived = &derive_frames;
        f.av_hwframe_map = &map;
        f.av_frame_copy_props = &copy_props;
        f.av_strerror = &strerror_;
        // Both files are new for each SetUp, so a test with several runs sees only the lines of
        // the latest one.
        out_file = std::tmpfile();
        err_file = std::tmpfile();
        lines = {out_file, err_file};
        // The tests use this device only as an address to pass along; it holds no data.
        in.hw_device = &device_ref;
    }
    void TearDown() override {
        result.ctx.release();   // fake contexts belong to the script
        ffmpeg() = saved;
        std::fclose(out_file);
        std::fclose(err_file);
        S = nullptr;
    }
    // Gives the sender's exit code: 0 with an open encoder, 5 when the frame pool can't be made, 6
    // when no candidate opened.
    int run() { return qvsender::open_video_encoder(in, result, lines); }
    // Picks the open attempts out of the mixed log and cuts the five characters of "open ",
    // leaving the encoder name and, where present, the " qsv" mark.
    std::vector<std::string> opens() const {
        std::vector<std::string> o;
        for (const auto& l : script.log)
            if (l.rfind("open ", 0) == 0) o.push_back(l.substr(5));
        return o;
    }

    Script script;
    qvsender::FfmpegApi saved;
    std::FILE* out_file = nullptr;
    std::FILE* err_file = nullptr;
    qvsender::Lines lines;
    AVBufferRef device_ref{};
    // Isn't reset between runs within one test, so each run must set again whatever an earlier one
    // changed.
    qvsender::VideoEncoderIn in;
    qvsender::VideoEncoderOut result;
};

}  // namespace

// The match is exact: different case, a trailing blank or an empty name all select the HEVC list.
// "_qsv" alone is refused as well, since something must stand before the suffix.
TEST(EncoderCandidates, OnlyExactH264SelectsTheH264List) {
    EXPECT_EQ(qvsender::encoder_candidates("h264"),
              (std::vector<std::string>{"h264_nvenc", "h264_amf", "h264_qsv"}));
    for (const char* c : {"H264", "hevc", "", "h264 "})
        EXPECT_EQ(qvsender::encoder_candidates(c).front(), "hevc_nvenc") << c;
    EXPECT_TRUE(qvsender::is_qsv_encoder("h264_qsv"));
    EXPECT_FALSE(qvsender::is_qsv_encoder("_qsv"));
    EXPECT_EQ(qvsender::amf_kind("h264_amf"), 1);
    EXPECT_EQ(qvsender::amf_kind("hevc_amf"), 2);
    EXPECT_EQ(qvsender::amf_kind("av1_amf"), 0);
}

TEST_F(EncoderDecisions, FailedVendorFallsThroughToTheNextWithItsLine) {
    script.known = {"hevc_nvenc", "hevc_amf"};
    // The first candidate exists but fails to open, which must lead on to AMD instead of ending
    // the choice. Its error appears in the expected line.
    script.open_results["hevc_nvenc"] = {AVERROR_EXTERNAL};
    in.kbps = 10000;
    in.fps = 60;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(result.name, "hevc_amf");
    EXPECT_EQ(result.settings, "encoder defaults");
    EXPECT_EQ(qvtest::file_text(err_file),
              "encoder hevc_nvenc did not open on this graphics card: Generic error in an external library (trying the "
              "next)\n");
    const AVCodecContext* c = result.ctx.get();
    // 10000 kbps becomes 10,000,000 bit/s, also as the maximum rate. The buffer is half of that,
    // and the key frame distance of 120 is two seconds at 60 fps.
    EXPECT_EQ(c->bit_rate, 10000000);
    EXPECT_EQ(c->rc_max_rate, 10000000);
    EXPECT_EQ(c->rc_buffer_size, 5000000);
    EXPECT_EQ(c->gop_size, 120);
    EXPECT_EQ(c->max_b_frames, 0);
    EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_D3D11);
    EXPECT_EQ(c->time_base.num, 1);
    EXPECT_EQ(c->time_base.den, 60);
    EXPECT_EQ(c->framerate.num, 60);
    ASSERT_NE(c->hw_frames_ctx, nullptr);
    // The encoder holds its own reference to the same pool: the objects may differ, the data
    // pointer may not.
    EXPECT_EQ(c->hw_frames_ctx->data, result.frame_pool->data);
    EXPECT_EQ(script.pool.d3d.BindFlags, D3D11_BIND_RENDER_TARGET);
    EXPECT_EQ(script.pool.ctx.sw_format, AV_PIX_FMT_NV12);
}

// 5,000,000 kbps is 5,000,000,000 bit/s, which fits the 64-bit rate. Half of it, 2,500,000,000, is
// above the int maximum of 2,147,483,647, so the buffer must stop there instead of wrapping to a
// negative value.
TEST_F(EncoderDecisions, HugeBitRateKeepsTheBufferInIntRange) {
    script.known = {"hevc_nvenc"};
    in.kbps = 5'000'000;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(result.ctx->bit_rate, 5'000'000'000LL);
    EXPECT_EQ(result.ctx->rc_buffer_size, INT_MAX);
}

// Only a refusal in the 1440p set leads back to the plain set, and it happens while options are
// set: each case still has a single open. A refused delay or forced-idr doesn't count. The
// settings text names what was asked for, even a preset that was refused.
TEST_F(EncoderDecisions, NvencOptionSetsAnd1440pFallback) {
    struct Case {
        const char* what;
        bool hq;
        std::string preset, tune;
        std::set<std::string> refused;
        std::vector<std::string> opens;
        std::string settings, err;
    };
    const Case cases[] = {
        {"plain", false, "", "", {}, {"h264_nvenc"}, "preset=p4 tune=ll delay=3", ""},
        {"overrides", false, "p7", "ull", {}, {"h264_nvenc"}, "preset=p7 tune=ull delay=3", ""},
        {"plain keeps a refused preset", false, "", "", {"preset"}, {"h264_nvenc"}, "preset=p4 tune=ll delay=3", ""},
        {"1440p accepted", true, "", "", {}, {"h264_nvenc"}, "preset=p5 tune=hq delay=3", ""},
        {"1440p refused", true, "", "", {"preset=p5"}, {"h264_nvenc"}, "preset=p4 tune=ll delay=3",
         "encoder h264_nvenc 1440p settings refused (Invalid argument); trying previous settings\n"},
        {"1440p both overrides", true, "p2", "ll", {}, {"h264_nvenc"}, "preset=p2 tune=ll delay=3", ""},
        {"delay refused does not decide", true, "", "", {"delay", "forced-idr"}, {"h264_nvenc"},
         "preset=p5 tune=hq delay=3", ""},
    };
    for (const auto& c : cases) {
        // The framework has already called SetUp and will call TearDown once more at the end.
        // Starting each round with TearDown and then SetUp keeps the pairs matched, so the files
        // are closed and the table is restored.
        TearDown();
        script = Script{};
        result = qvsender::VideoEncoderOut{};
        SetUp();
        script.known = {"h264_nvenc"};
        script.refused = c.refused;
        in.codec = "h264";
        in.hq1440 = c.hq;
        in.preset = c.preset;
        in.tune = c.tune;
        ASSERT_EQ(run(), 0) << c.what;
        EXPECT_EQ(opens(), c.opens) << c.what;
        EXPECT_EQ(result.settings, c.settings) << c.what;
        EXPECT_EQ(qvtest::file_text(err_file), c.err) << c.what;
    }
}

// Two separate fallbacks: a refused option is named and skipped while the others are still set,
// and a failed open makes the same encoder try again with no options of its own.
TEST_F(EncoderDecisions, AmfOnTheLanRefusedOptionsAndTheDefaultsRetry) {
    script.known = {"h264_amf", "hevc_amf"};
    script.refused = {"usage"};
    script.open_results["h264_amf"] = {AVERROR(EINVAL), 0};
    in.codec = "h264";
    in.amf_lan = true;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(opens(), (std::vector<std::string>{"h264_amf", "h264_amf"}));
    EXPECT_EQ(qvtest::file_text(err_file),
              "encoder h264_amf AMF option usage=ultralowlatency refused (Other); keeping its default\n"
              "encoder h264_amf AMF LAN settings refused (Invalid argument); trying encoder defaults\n");
    // the remaining options were still set, in order, before the first open
    std::vector<std::string> first;
    for (const auto& l : script.log) {
        // Stops at the first open, so that only the options set before it are compared and the
        // retry can't hide a missing one.
        if (l.rfind("open", 0) == 0) break;
        first.push_back(l);
    }
    EXPECT_EQ(first, (std::vector<std::string>{"usage=ultralowlatency", "quality=quality", "rc=cbr", "preanalysis=0",
                                               "enforce_hrd=1", "filler_data=1", "max_b_frames=0", "bf=0"}));
    EXPECT_EQ(result.settings, "encoder defaults");

    // the settings text lists only what was applied
    qvsender::VideoEncoderOut one;
    // Opens one candidate directly, into a separate result. The script still refuses usage, so the
    // text must begin with quality.
    AVCodecContext* c = qvsender::open_encoder(in, one, "hevc_amf", nullptr, 2, false, lines);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(one.settings, "quality=quality rc=cbr preanalysis=0 enforce_hrd=1 filler_data=1");
}

// Unlike the LAN case, a failed 1440p open isn't repeated with encoder defaults: one attempt is
// logged and the choice ends with 6, keeping the error of that open.
TEST_F(EncoderDecisions, Amf1440pRefusalHasNoFallbackInsideTheCandidate) {
    script.known = {"hevc_amf"};
    script.refused = {"usage", "quality", "rc", "preanalysis", "enforce_hrd", "filler_data"};
    script.open_results["hevc_amf"] = {AVERROR(EINVAL)};
    in.hq1440 = true;
    EXPECT_EQ(run(), 6);
    EXPECT_EQ(opens(), std::vector<std::string>{"hevc_amf"});
    EXPECT_EQ(result.last_error, AVERROR(EINVAL));
}

// The encoder is known to FFmpeg, yet it isn't opened without qsv_allowed. Its name is still
// recorded, and the error stays "not found" because nothing was tried.
TEST_F(EncoderDecisions, QuickSyncOffIsSkippedAndNamedInNoEncoder) {
    script.known = {"hevc_qsv"};
    EXPECT_EQ(run(), 6);
    EXPECT_TRUE(result.qsv_skipped);
    EXPECT_FALSE(result.qsv_tried);
    EXPECT_EQ(result.name, "hevc_qsv");
    EXPECT_EQ(result.last_error, AVERROR_ENCODER_NOT_FOUND);
    EXPECT_EQ(qvtest::file_text(err_file),
              "encoder hevc_qsv skipped: Intel Quick Sync is off in this build (untested on Intel graphics; set "
              "QUORVANE_QSV=1 and restart Quorvane to try it)\n");
    // The first flag means skipped, the second tried. Both texts begin with a blank so they can
    // follow another sentence, and neither flag gives an empty text.
    EXPECT_EQ(qvsender::qsv_note(true, false),
              " Intel graphics: Quick Sync is off in this build (QUORVANE_QSV=1 to try it, untested).");
    EXPECT_EQ(qvsender::qsv_note(false, true),
              " Intel Quick Sync was tried and did not open (see the QSV_ line above).");
    EXPECT_EQ(qvsender::qsv_note(false, false), "");
}

TEST_F(EncoderDecisions, QuickSyncDerivationRefusals) {
    struct Case {
        const char* what;
        int device, frames;
        void (*spoil)(FakeFrames&);
        std::string reason;
    };
    // Each row breaks one thing in an otherwise valid setup, so its reason can come from that
    // check alone. The first three fail on the pool itself, the last two inside FFmpeg's
    // derivation.
    const Case cases[] = {
        {"not d3d11", 0, 0, [](FakeFrames& p) { p.ctx.format = AV_PIX_FMT_NV12; },
         "Intel Quick Sync setup skipped (QSV_POOL: the frame pool is not D3D11)"},
        {"not nv12", 0, 0, [](FakeFrames& p) { p.ctx.sw_format = AV_PIX_FMT_P010; },
         "Intel Quick Sync setup skipped (QSV_POOL: the frames are not NV12)"},
        {"no size", 0, 0, [](FakeFrames& p) { p.ctx.initial_pool_size = 0; },
         "Intel Quick Sync setup skipped (QSV_POOL: the D3D11 pool must have a fixed size)"},
        {"no runtime", AVERROR_UNKNOWN, 0, nullptr,
         "Intel Quick Sync could not start on this graphics card (QSV_NO_RUNTIME: Unknown error occurred). Normal on a "
         "PC without Intel graphics. On an Intel PC: update the Intel graphics driver; on a laptop, plug in and make "
         "sure the screen Quorvane shows is driven by the Intel chip"},
        {"frames", 0, AVERROR(EINVAL), nullptr,
         "Intel Quick Sync can't use Quorvane's picture (QSV_FRAMES: Invalid argument). Please send us a report: this "
         "is the part we could not test without an Intel PC"},
    };
    for (const auto& c : cases) {
        // Only the script needs a reset, as these calls write neither result nor files. It also
        // sets the live count back to 0, so a leak is charged to the right case.
        script = Script{};
        script.derive_device = c.device;
        script.derive_frames = c.frames;
        AVBufferRef pool{};
        script.pool.ctx.format = AV_PIX_FMT_D3D11;
        script.pool.ctx.sw_format = AV_PIX_FMT_NV12;
        script.pool.ctx.initial_pool_size = 10;
        if (c.spoil) c.spoil(script.pool);
        pool.data = reinterpret_cast<std::uint8_t*>(&script.pool.ctx);
        auto q = qvsender::derive_qsv_frames(&device_ref, &pool);
        EXPECT_EQ(q.reason, c.reason) << c.what;
        EXPECT_EQ(q.device, nullptr) << c.what;
        EXPECT_EQ(q.frames, nullptr) << c.what;
        EXPECT_EQ(script.live_derived, 0) << c.what;   // a derived device is released on the frames failure
    }
    EXPECT_EQ(qvsender::derive_qsv_frames(nullptr, nullptr).reason,
              "Intel Quick Sync setup skipped (QSV_POOL: no D3D11 frame pool)");
}

TEST_F(EncoderDecisions, QuickSyncAllowedOpensOnDerivedFramesOrReportsWhy) {
    script.known = {"hevc_nvenc", "hevc_qsv"};
    script.open_results["hevc_nvenc"] = {AVERROR_EXTERNAL};
    in.qsv_allowed = true;
    in.pool = 10;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(result.name, "hevc_qsv");
    EXPECT_EQ(result.ctx->pix_fmt, AV_PIX_FMT_QSV);
    // The encoder must get the derived frames and not the D3D11 pool, since its pixel format is
    // QSV.
    EXPECT_EQ(result.ctx->hw_frames_ctx->data, &script.qsv_frames_tag);
    EXPECT_EQ(result.settings, "preset=veryfast async_depth=1 low_power=0");
    EXPECT_TRUE(result.on_qsv());
    EXPECT_EQ(qvtest::file_text(out_file), "Intel Quick Sync: hevc_qsv opened on QSV frames derived from D3D11 (pool 10)\n");

    // without the runtime: the reason line, ENOSYS, and NO_ENCODER names the QSV candidate
    TearDown();
    script = Script{};
    result = qvsender::VideoEncoderOut{};
    SetUp();
    // With Nvidia gone from the list, Quick Sync is the only candidate left, so its failure
    // decides the exit code and the recorded error.
    script.known = {"hevc_qsv"};
    script.derive_device = AVERROR_UNKNOWN;
    in.qsv_allowed = true;
    EXPECT_EQ(run(), 6);
    EXPECT_TRUE(result.qsv_tried);
    // A failed derivation is reported as ENOSYS, not as the code FFmpeg returned. The original
    // cause survives only in the text of the reason line.
    EXPECT_EQ(result.last_error, AVERROR(ENOSYS));
    EXPECT_EQ(result.name, "hevc_qsv");
    EXPECT_NE(qvtest::file_text(err_file).find("(QSV_NO_RUNTIME: Unknown error occurred)"), std::string::npos);
    EXPECT_NE(qvtest::file_text(err_file).find(" (trying the next)\n"), std::string::npos);
}

TEST_F(EncoderDecisions, FramePoolFailuresEndWith5) {
    script.known = {"hevc_nvenc"};
    script.pool_alloc_fails = true;
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(qvtest::file_text(err_file), "hwframes allocation failed\n");
    TearDown();
    script = Script{};
    result = qvsender::VideoEncoderOut{};
    SetUp();
    // The new script knows no encoder, yet the result is 5 and not 6: the pool is set up before
    // the candidates are judged.
    script.pool_init = AVERROR(EINVAL);
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(qvtest::file_text(err_file), "hwframes init failed\n");
}

TEST_F(EncoderDecisions, MapToQsvFrameChecksAndCopiesTimeAndPictureType) {
    AVBufferRef pool{};
    pool.data = &script.qsv_frames_tag;
    AVFrame src{}, dst{};
    src.format = AV_PIX_FMT_NV12;
    // A frame that isn't D3D11 and a missing pool are both refused with EINVAL. The frame is
    // turned into a valid one only after these two calls.
    EXPECT_EQ(qvsender::map_to_qsv_frame(&pool, &src, &dst), AVERROR(EINVAL));
    EXPECT_EQ(qvsender::map_to_qsv_frame(nullptr, &src, &dst), AVERROR(EINVAL));
    src.format = AV_PIX_FMT_D3D11;
    src.pts = 77;
    src.pict_type = AV_PICTURE_TYPE_I;
    ASSERT_EQ(qvsender::map_to_qsv_frame(&pool, &src, &dst), 0);
    EXPECT_EQ(dst.format, AV_PIX_FMT_QSV);
    EXPECT_EQ(dst.pts, 77);
    EXPECT_EQ(dst.pict_type, AV_PICTURE_TYPE_I);
    // The target gets its own reference to the Quick Sync pool, recognised by the tag's address.
    EXPECT_EQ(dst.hw_frames_ctx->data, &script.qsv_frames_tag);
}
