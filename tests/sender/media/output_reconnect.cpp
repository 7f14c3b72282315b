// A reconnect over the real MPEG-TS muxer: what the muxer still held from
// before the drop never reaches the new connection, which starts with the
// tables and a key frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include "sender/start/encoder_startup.h"
#include "sender/start/ffmpeg_startup.h"
#include "sender/media/output.h"
#include "sender/media/output_writer.h"
#include "tests/sender/support/ffmpeg_env.h"
#include "tests/sender/support/media_ts.h"
#include "tests/support/temp_dir.h"

using namespace qvsender;

namespace {

struct Scripted {
    std::int64_t pts;
    bool key;
};
std::deque<Scripted> g_packets;

// An H.264 access unit: a delimiter and one slice (IDR or not).
int receive(AVCodecContext*, AVPacket* pkt) {
    if (g_packets.empty()) return AVERROR(EAGAIN);
    const Scripted p = g_packets.front();
    g_packets.pop_front();
    const std::uint8_t unit[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, static_cast<std::uint8_t>(p.key ? 0x65 : 0x41),
                                 0x88, 0x84, 0x21, 0x43};
    if (ffmpeg().av_grow_packet(pkt, sizeof unit) < 0) return AVERROR(ENOMEM);
    std::copy(std::begin(unit), std::end(unit), pkt->data);
    pkt->pts = pkt->dts = p.pts;
    pkt->flags = p.key ? AV_PKT_FLAG_KEY : 0;
    return 0;
}

}  // namespace

TEST(OutputReconnect, HeldPacketsAreDiscardedAndTheNewConnectionStartsWithTablesAndAKeyFrame) {
    ASSERT_TRUE(qvtest::load_built_ffmpeg());
    auto& f = ffmpeg();
    f.av_log_set_level(AV_LOG_QUIET);
    const FfmpegApi saved = f;
    f.avcodec_receive_packet = &receive;
    qvtest::TempDir tmp;

    CodecContextPtr video(f.avcodec_alloc_context3(nullptr));
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_H264;
    video->width = 64;
    video->height = 64;
    video->time_base = {1, 30};
    int err = 0;
    CodecContextPtr sound = open_aac(2, 128000, &err);
    ASSERT_TRUE(sound) << err;
    OutputPlan plan;
    plan.url = (tmp.path / "before.ts").string();
    plan.video = video.get();
    plan.main_sound = sound.get();
    OutputStreams out;
    ASSERT_TRUE(open_output(plan, out));
    ASSERT_GE(f.avio_open2(&out.ctx->pb, plan.url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    ASSERT_EQ(write_output_header(out.ctx), 0);

    std::FILE* sink = std::tmpfile();
    const Lines lines{sink, sink};
    qvsend::SenderState state;
    LinkFlags flags{state};
    LinkHooks hooks;
    OutputWriter w;
    w.output = out.ctx;
    w.video_encoder = video.get();
    w.video = out.video;
    w.main_sound = out.main_sound;
    w.may_reconnect = true;

    // Six pictures go in; with no sound yet the interleaver holds them all.
    g_packets = {{0, true}, {1, false}, {2, false}, {3, false}, {4, false}, {5, false}};
    drain_and_write(w, video.get(), out.video, flags, hooks, lines);
    EXPECT_EQ(w.video_written, 6u);

    // The link drops (the writer takes the connection out) and a new one comes.
    f.avio_closep(&out.ctx->pb);
    w.reconnecting = true;
    const std::string after = (tmp.path / "after.ts").string();
    AVIOContext* fresh = nullptr;
    ASSERT_GE(f.avio_open2(&fresh, after.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    w.fresh = fresh;
    ASSERT_TRUE(take_reconnected(w, hooks));
    EXPECT_TRUE(w.keyframe_request);

    // A picture the encoder had in flight, then the requested key frame.
    g_packets = {{6, false}, {7, true}, {8, false}};
    drain_and_write(w, video.get(), out.video, flags, hooks, lines);
    EXPECT_EQ(w.video_dropped, 1u);
    EXPECT_EQ(f.av_write_trailer(out.ctx), 0);
    close_output(out);
    std::fclose(sink);
    f = saved;

    const qvtest::TsSummary ts = qvtest::read_ts(qvtest::get(after));
    ASSERT_TRUE(ts.ok);
    EXPECT_TRUE(ts.first_pid == 0 || ts.first_pid == 0x11) << ts.first_pid;   // the tables first
    const auto& pts = ts.pes_pts.at(0x100);
    ASSERT_EQ(pts.size(), 2u);     // only pictures 7 and 8
    EXPECT_EQ(pts[1] - pts[0], 3000);
    const qvtest::TsSummary before = qvtest::read_ts(qvtest::get(plan.url));
    EXPECT_EQ(before.pes_pts.count(0x100), 0u);   // the held pictures went nowhere
    EXPECT_EQ(pts[0], 7 * 3000);                   // picture 7 leads
}
