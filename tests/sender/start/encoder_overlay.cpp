// The encoder start-up over the real FFmpeg with the simulated GPU: the
// adapter's vendor decides which hardware name opens, frames from the D3D11
// pool come out as packets, and the 1440p refusal leads to the 1080p retry.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "platform/fault.h"
#include "platform/gpu/ffmpeg_overlay.h"
#include "platform/sim/control.h"
#include "sender/start/encoder_startup.h"
#include "sender/start/ffmpeg_startup.h"
#include "sender/media/video_send.h"
#include "tests/sender/support/ffmpeg_env.h"

namespace gpu = qvplat::gpu;

namespace {

// Opens video encoders over real FFmpeg on a simulated machine and checks what start-up reports
// and what the encoder gives back. The fixture's open() builds the machine for one adapter vendor,
// creates the device, opens the encoder into the caller's VideoStart and returns the exit code,
// the captured text and the input as start-up left it. Some tests stop at that result; the others
// take frames from the encoder's own pool, send them and collect packets. Named faults steer the
// simulated GPU and stay set until cleared, so those meant for start-up are set before open() and
// the rest after it.
struct Outcome {
    int code = -1;
    std::string out, err;
    qvsender::VideoEncoderIn in;
};

class EncoderOverlay : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test calls through an FFmpeg
    // table that did not load. The log is silenced because many of the opens below are expected to
    // fail.
    void SetUp() override {
        ASSERT_TRUE(qvtest::load_built_ffmpeg());
        qvsender::ffmpeg().av_log_set_level(AV_LOG_QUIET);
    }
    // Runs even when an ASSERT left the test early, so a fault set by one test cannot reach the
    // next.
    void TearDown() override { qvplat::fault::clear_all(); }

    // Takes the input by value: start-up rewrites this copy, and r.in is how a test sees the
    // changes. The device and encoder stay in v, which belongs to the caller and so outlives the
    // call.
    Outcome open(std::uint32_t vendor, qvsender::VideoEncoderIn in, qvsender::VideoStart& v, bool kbps_given = false) {
        auto m = qvplat::sim::basic_machine();
        m.adapters.at(0).vendor = vendor;
        // make_unique alone would construct the new machine before the assignment destroyed the
        // old one, and the old destructor would then undo the new environment. The explicit reset
        // fixes the order.
        machine.reset();   // the old one restores the environment it found
        machine = std::make_unique<qvplat::sim::TempMachine>(m);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        Outcome r;
        qvsender::Lines lines{out, err};
        r.code = qvsender::create_device(0, v, lines);
        // A device failure keeps its own exit code and skips the encoder, which needs the device
        // in v.
        if (r.code == 0) r.code = qvsender::open_video(in, kbps_given, v, lines);
        // The text has to be read before fclose, because a tmpfile is deleted when it is closed.
        r.out = qvtest::file_text(out);
        r.err = qvtest::file_text(err);
        r.in = in;
        std::fclose(out);
        std::fclose(err);
        return r;
    }
    std::unique_ptr<qvplat::sim::TempMachine> machine;
};

qvsender::VideoEncoderIn small(const char* codec) {
    qvsender::VideoEncoderIn in;
    in.codec = codec;
    in.width = 320;
    in.height = 180;
    in.fps = 30;
    in.kbps = 2000;
    return in;
}

}  // namespace

TEST_F(EncoderOverlay, VendorDecidesWhichHardwareNameOpens) {
    struct Case {
        std::uint32_t vendor;
        const char* codec;
        bool qsv, lan;
        int code;
        std::string name;
        std::string err_part;
    };
    // Candidates are tried in the order NVENC, AMF, Quick Sync. In the AMD row hevc_nvenc is
    // refused and reported, then hevc_amf opens with code 0. With Quick Sync off, the Intel HEVC
    // row runs out after AMF and ends with code 6. The last row allows Quick Sync but finds no
    // runtime, so the name stays h264_amf.
    const Case cases[] = {
        {gpu::vendor_nvidia, "h264", false, false, 0, "h264_nvenc", ""},
        {gpu::vendor_amd, "hevc", false, true, 0, "hevc_amf",
         "encoder hevc_nvenc did not open on this graphics card: Generic error in an external library (trying the next)\n"},
        {gpu::vendor_intel, "h264", true, false, 0, "h264_qsv", "encoder h264_amf did not open"},
        // the name of a total failure is the candidate that was last opened
        {gpu::vendor_intel, "hevc", false, false, 6, "hevc_amf",
         "Hardware encoder open failed (hevc_amf): Generic error in an external library (NO_ENCODER) Intel graphics: "
         "Quick Sync is off"},
        {gpu::vendor_microsoft, "h264", true, false, 6, "h264_amf",
         "(QSV_NO_RUNTIME: Unknown error occurred)"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the device and encoder of one row are destroyed before
        // the next open() swaps the machine under them.
        qvsender::VideoStart v;
        auto in = small(c.codec);
        in.qsv_allowed = c.qsv;
        in.amf_lan = c.lan;
        // The pool size shows up again in the Quick Sync line checked below, which must say "pool
        // 10".
        in.pool = c.qsv ? 10 : 6;
        const Outcome r = open(c.vendor, in, v);
        EXPECT_EQ(r.code, c.code) << c.name << r.err;
        EXPECT_EQ(v.encoder.name, c.name);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << ": " << r.err;
        if (c.code == 0) {
            EXPECT_NE(r.out.find("video startup: 320x180@30 2000 kbps encoder=" + c.name + " ("), std::string::npos)
                << r.out;
        }
        if (c.lan) {
            EXPECT_EQ(v.encoder.settings,
                      "usage=ultralowlatency quality=quality rc=cbr preanalysis=0 enforce_hrd=1 filler_data=1");
        }
        // The code is tested too, because the last row allows Quick Sync and still fails, so it
        // prints no such line.
        if (c.qsv && c.code == 0) {
            EXPECT_NE(r.out.find("Intel Quick Sync: h264_qsv opened on QSV frames derived from D3D11 (pool 10)"),
                      std::string::npos);
        }
    }
}

// Sets two kinds of refusal side by side: an encoder that cannot be found is passed over without a
// message, while one that is found but fails to open is reported. With both in force on an AMD
// card nothing is left, so the code is 6.
TEST_F(EncoderOverlay, SystemHardwareEncodersAreHiddenAndScriptedRefusalsApply) {
    auto& f = qvsender::ffmpeg();
    EXPECT_EQ(f.avcodec_find_encoder_by_name("h264_vaapi"), nullptr);
    // A software encoder from the same library is still found, so the lookup hides hardware names
    // rather than everything.
    EXPECT_NE(f.avcodec_find_encoder_by_name("aac"), nullptr);
    qvplat::fault::set("gpu.encoder.missing:h264_nvenc");
    qvplat::fault::set("gpu.encoder.open_fails:h264_amf");
    qvsender::VideoStart v;
    const Outcome r = open(gpu::vendor_amd, small("h264"), v);
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.err.find("h264_nvenc"), std::string::npos);
    EXPECT_NE(r.err.find("encoder h264_amf did not open on this graphics card"), std::string::npos);
}

// Follows both fallbacks in order: first the same size with the previous settings, then 1920x1080.
// The bitrate comes down with the size, from 20000 to 12000 kbps.
TEST_F(EncoderOverlay, Refused1440pRetriesAt1080p) {
    qvplat::fault::set("gpu.encoder.max_1080p");
    qvsender::VideoStart v;
    auto in = small("h264");
    in.width = 2560;
    in.height = 1440;
    in.fps = 60;
    in.kbps = 20000;
    in.hq1440 = true;
    const Outcome r = open(gpu::vendor_nvidia, in, v);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("encoder h264_nvenc 1440p settings refused (Invalid argument); trying previous settings\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("video startup: 2560x1440@60 did not open; retrying at 1920x1080@60\n"), std::string::npos);
    EXPECT_NE(r.out.find("video startup: 1920x1080@60 12000 kbps encoder=h264_nvenc (preset=p4 tune=ll delay=3)\n"),
              std::string::npos);
    // The local input still says 2560x1440, since open() worked on a copy; the reduced size is
    // visible in r.in.
    EXPECT_EQ(r.in.width, 1920);
    EXPECT_FALSE(r.in.hq1440);
}

TEST_F(EncoderOverlay, PoolFramesBecomePacketsUnderTheDeviceLock) {
    for (const char* codec : {"h264", "hevc"}) {
        qvsender::VideoStart v;
        ASSERT_EQ(open(gpu::vendor_nvidia, small(codec), v).code, 0);
        auto& f = qvsender::ffmpeg();
        qvsender::PacketPtr pkt(f.av_packet_alloc());
        int packets = 0, keys = 0;
        for (int i = 0; i < 12; ++i) {
            qvsender::FramePtr frame(f.av_frame_alloc());
            ASSERT_EQ(f.av_hwframe_get_buffer(v.encoder.frame_pool, frame.get(), 0), 0);
            // Starts out of range, so a frame_texture that left it unwritten would fail the check
            // against 6 below.
            std::uint32_t slice = 99;
            gpu::Texture* tex = gpu::frame_texture(frame.get(), &slice);
            ASSERT_NE(tex, nullptr);
            ASSERT_LT(slice, 6u);
            {
                // The lock covers the clear alone. Its block ends before avcodec_send_frame, so
                // the encoder is not called while this thread holds the device.
                gpu::DeviceLockGuard g(v.device->multithread());
                // Luma climbs from 20 to 130 over the twelve frames (20 + 10 * 11), which fits in
                // a byte and makes each picture differ.
                v.device->clear_nv12(*tex, slice, static_cast<std::uint8_t>(20 + 10 * i), 128, 128);
            }
            frame->pts = i;
            if (i == 6) frame->pict_type = AV_PICTURE_TYPE_I;
            ASSERT_EQ(f.avcodec_send_frame(v.encoder.ctx.get(), frame.get()), 0);
            // Draining after each send keeps output from piling up; FFmpeg may answer a send with
            // EAGAIN while packets wait to be read, and the ASSERT above would then fail.
            while (f.avcodec_receive_packet(v.encoder.ctx.get(), pkt.get()) == 0) {
                ++packets;
                if (pkt->flags & AV_PKT_FLAG_KEY) ++keys;
                f.av_packet_unref(pkt.get());
            }
        }
        // A null frame starts the flush. Packets that were not ready during the loop come out
        // here, so the total of 12 holds however many were delayed.
        f.avcodec_send_frame(v.encoder.ctx.get(), nullptr);
        while (f.avcodec_receive_packet(v.encoder.ctx.get(), pkt.get()) == 0) {
            ++packets;
            if (pkt->flags & AV_PKT_FLAG_KEY) ++keys;
            f.av_packet_unref(pkt.get());
        }
        EXPECT_EQ(packets, 12) << codec;
        EXPECT_EQ(keys, 2) << codec;   // the first picture and the forced one
    }
}

// A card's encoder works beside the caller: a frame is handed over and the
// call returns while the encode is still to come; its packet comes back
// through avcodec_receive_packet later, and the flush gives every packet, in
// order, then the end.
TEST_F(EncoderOverlay, EncodesBesideTheCaller) {
    for (const char* codec : {"h264", "hevc"}) {
        qvsender::VideoStart v;
        ASSERT_EQ(open(gpu::vendor_nvidia, small(codec), v).code, 0);
        auto& f = qvsender::ffmpeg();
        AVCodecContext* enc = v.encoder.ctx.get();
        qvsender::PacketPtr pkt(f.av_packet_alloc());
        // Set after open() and cleared before the loop comes round, so the second codec starts up
        // without it.
        qvplat::fault::set("gpu.encoder.busy");   // the card's encoder is held up
        for (int i = 0; i < 3; ++i) {
            // The test's reference goes at the end of each round, so the encoder must keep its own
            // reference to the pool slot until it has encoded the frame.
            qvsender::FramePtr frame(f.av_frame_alloc());
            ASSERT_EQ(f.av_hwframe_get_buffer(v.encoder.frame_pool, frame.get(), 0), 0);
            frame->pts = i;
            ASSERT_EQ(f.avcodec_send_frame(enc, frame.get()), 0) << codec;
        }
        // EAGAIN means that nothing is ready yet. It differs from AVERROR_EOF, which is expected
        // only after the flush.
        EXPECT_EQ(f.avcodec_receive_packet(enc, pkt.get()), AVERROR(EAGAIN)) << codec;
        qvplat::fault::clear("gpu.encoder.busy");
        ASSERT_EQ(f.avcodec_send_frame(enc, nullptr), 0);
        std::vector<std::int64_t> pts;
        int r = 0;
        // The last result is kept outside the loop, because EAGAIN would end the loop as well and
        // must not pass for a finished flush.
        while ((r = f.avcodec_receive_packet(enc, pkt.get())) == 0) {
            pts.push_back(pkt->pts);
            f.av_packet_unref(pkt.get());
        }
        EXPECT_EQ(r, AVERROR_EOF) << codec;
        EXPECT_EQ(pts, (std::vector<std::int64_t>{0, 1, 2})) << codec;
        EXPECT_EQ(f.avcodec_send_frame(enc, nullptr), AVERROR_EOF) << codec;
        // Every pool slot the encoder held has come back.
        std::vector<qvsender::FramePtr> all;
        // The frames are held together in the vector, so no slot can be handed out twice; a slot
        // still held by the encoder would leave the pool one short and fail a request.
        for (int i = 0; i < 6; ++i) {
            all.emplace_back(f.av_frame_alloc());
            EXPECT_EQ(f.av_hwframe_get_buffer(v.encoder.frame_pool, all.back().get(), 0), 0) << codec << i;
        }
    }
}

// A Quick Sync encoder takes the D3D11 pool's frames through the mapped
// second frame; a mapping that fails drops the frame, counts it, and tells
// only the first five times.
TEST_F(EncoderOverlay, QuickSyncGetsMappedFramesAndDropsUnmappable) {
    qvsender::VideoStart v;
    auto in = small("h264");
    in.qsv_allowed = true;
    in.pool = 10;
    ASSERT_EQ(open(gpu::vendor_intel, in, v).code, 0);
    ASSERT_EQ(v.encoder.name, "h264_qsv");
    qvsender::VideoSend send;
    std::int64_t errors = 0;
    // The counter is reached through a pointer, so drops recorded inside send_video_frame appear
    // in this local.
    send.encode_errors = &errors;
    // Must come before the first send: it prepares the second frame, send.mapped, into which the
    // pool frames are mapped.
    ASSERT_TRUE(qvsender::video_send_setup(send, v.encoder));
    ASSERT_NE(send.mapped, nullptr);
    auto& f = qvsender::ffmpeg();
    std::FILE* err = std::tmpfile();
    qvsender::Lines lines{err, err};
    qvsender::PacketPtr pkt(f.av_packet_alloc());
    int packets = 0;
    // Sends one pool frame, then drains the encoder. It returns send_video_frame's own result: 0
    // when the frame was sent, 1 when it was dropped.
    const auto send_one = [&](int i) {
        qvsender::FramePtr frame(f.av_frame_alloc());
        EXPECT_EQ(f.av_hwframe_get_buffer(v.encoder.frame_pool, frame.get(), 0), 0);
        frame->pts = i;
        const int r = qvsender::send_video_frame(send, frame.get(), lines);
        while (f.avcodec_receive_packet(v.encoder.ctx.get(), pkt.get()) == 0) {
            ++packets;
            f.av_packet_unref(pkt.get());
        }
        return r;
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send_one(i), 0) << i;
    qvplat::fault::set("gpu.qsv.map");
    for (int i = 4; i < 11; ++i) EXPECT_EQ(send_one(i), 1) << i;
    qvplat::fault::clear_all();
    // A good frame after seven failures shows that a failed mapping leaves the encoder and the
    // mapped frame usable.
    EXPECT_EQ(send_one(11), 0);
    f.avcodec_send_frame(v.encoder.ctx.get(), nullptr);
    while (f.avcodec_receive_packet(v.encoder.ctx.get(), pkt.get()) == 0) {
        ++packets;
        f.av_packet_unref(pkt.get());
    }
    // Frames 0 to 3 and 11 get through, which makes 5 packets. Frames 4 to 10 are dropped, which
    // makes 7 errors, of which 5 are printed.
    EXPECT_EQ(packets, 5);
    EXPECT_EQ(errors, 7);
    const std::string text = qvtest::file_text(err);
    std::size_t lines_out = 0;
    const std::string line = "Intel Quick Sync couldn't take a frame (QSV_MAP: ";
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines_out;
    EXPECT_EQ(lines_out, 5u) << text;
    EXPECT_NE(text.find("); that frame was not sent\n"), std::string::npos) << text;
    // A dropped frame must not be reported a second time as an encode error.
    EXPECT_EQ(text.find("encode: "), std::string::npos) << text;
    std::fclose(err);
}
