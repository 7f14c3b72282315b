// The output writer's rules over a scripted encoder and muxer: what is
// dropped, what a failed write starts, and what it never starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

#include "sender/start/ffmpeg_startup.h"
#include "sender/media/output_writer.h"
#include "tests/sender/support/ffmpeg_env.h"

using namespace qvsender;

namespace {

// The size stands without any data behind it: the stubs pass the packet along and do not read its
// payload.
struct Scripted {
    std::int64_t pts;
    int flags = 0;
    int size = 10;
};
std::deque<Scripted> g_packets;
std::vector<std::int64_t> g_written;   // pts of written packets (in the encoder's time base)
// One result is used up per written packet, in order; once the queue is empty, writes succeed.
std::deque<int> g_write_results;

// Stands in for avcodec_receive_packet. EAGAIN on an empty queue is what a real encoder returns
// when it needs more input, and it ends the drain.
int receive(AVCodecContext*, AVPacket* pkt) {
    if (g_packets.empty()) return AVERROR(EAGAIN);
    const auto p = g_packets.front();
    g_packets.pop_front();
    pkt->pts = pkt->dts = p.pts;
    pkt->flags = p.flags;
    pkt->size = p.size;
    return 0;
}
// Replaces both the direct and the interleaved write, so the tests see the same record whichever
// path the writer picks. A flush uses up no scripted result, and a failed packet is not recorded.
int write_any(AVFormatContext*, AVPacket* pkt) {
    if (!pkt) return 0;   // a flush
    int r = 0;
    if (!g_write_results.empty()) {
        r = g_write_results.front();
        g_write_results.pop_front();
    }
    if (r >= 0) g_written.push_back(pkt->pts);
    return r;
}
// Leaves the stamps alone, so tests can compare the numbers they scripted. The zero-initialised
// streams have no valid time base to convert to anyway.
void rescale(AVPacket*, AVRational, AVRational) {}

class Writer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qvtest::load_built_ffmpeg());
        // Copied after loading and before the stubs go in, so saved keeps the real functions.
        // Tests open real contexts through it, and TearDown puts it back for whatever runs next in
        // the process.
        saved = ffmpeg();
        ffmpeg().avcodec_receive_packet = &receive;
        ffmpeg().av_write_frame = &write_any;
        ffmpeg().av_interleaved_write_frame = &write_any;
        ffmpeg().av_packet_rescale_ts = &rescale;
        // The queues are globals that outlive a fixture, so leftovers from an earlier test have to
        // go.
        g_packets.clear();
        g_written.clear();
        g_write_results.clear();
        out = std::tmpfile();
        err = std::tmpfile();
        lines = {out, err};
        video_st.index = 0;
        mic_st.index = 1;
        w.output = &fmt;
        w.video_encoder = &video_enc;
        w.video = &video_st;
        w.mic = &mic_st;
        video_enc.time_base = {1, 30};
        mic_enc.time_base = {1, 48000};
        hooks.write_status = [this] { ++status_writes; };
        hooks.set_reconnecting = [this](bool v) { state_reconnecting = v; };
        hooks.sleep_ms = [](int) {};
    }
    // The order matters: the stop flag lets a running reconnect thread finish, and the join comes
    // before the fresh context and the function table are touched, as the thread may use both.
    // Destroying a std::thread that is still joinable would end the process.
    void TearDown() override {
        flags.stop = true;
        if (w.reconnect_thread.joinable()) w.reconnect_thread.join();
        // The exchange takes the context out of the slot, so it is closed once and by one owner.
        if (AVIOContext* c = w.fresh.exchange(nullptr)) saved.avio_closep(&c);
        if (fmt.pb) saved.avio_closep(&fmt.pb);
        ffmpeg() = saved;
        std::fclose(out);
        std::fclose(err);
    }
    void drain(AVCodecContext* enc, AVStream* st) { drain_and_write(w, enc, st, flags, hooks, lines); }

    FfmpegApi saved;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    Lines lines;
    AVFormatContext fmt{};
    AVCodecContext video_enc{}, mic_enc{};
    AVStream video_st{}, mic_st{};
    OutputWriter w;
    qvsend::SenderState state;
    LinkFlags flags{state};
    LinkHooks hooks;
    int status_writes = 0;
    bool state_reconnecting = false;
};

}  // namespace

TEST_F(Writer, DropRules) {
    // reconnecting: everything is dropped and counted
    w.reconnecting = true;
    g_packets = {{0}, {1}};
    drain(&video_enc, &video_st);
    EXPECT_TRUE(g_written.empty());
    EXPECT_EQ(w.video_received, 2u);
    EXPECT_EQ(w.video_dropped, 2u);
    w.reconnecting = false;

    // direct writes drop negative time stamps but not missing ones
    w.direct_writes = true;
    // AV_NOPTS_VALUE is itself the lowest 64-bit number, so a bare test for stamps below zero
    // would drop it along with -3.
    g_packets = {{-3}, {AV_NOPTS_VALUE}, {4}};
    drain(&video_enc, &video_st);
    EXPECT_EQ(g_written, (std::vector<std::int64_t>{AV_NOPTS_VALUE, 4}));

    // the microphone gate: below the minimum, then waiting for a key packet
    g_written.clear();
    w.mic_min_ts = 1000;
    w.mic_wait_key = true;
    // 500 is a key packet but lies below the minimum, so it does not end the wait. 1024 is late
    // enough but not a key packet. 2048 meets both rules and opens the gate, and 3072 then passes
    // without being a key packet.
    g_packets = {{500, AV_PKT_FLAG_KEY}, {1024}, {2048, AV_PKT_FLAG_KEY}, {3072}};
    drain(&mic_enc, &mic_st);
    EXPECT_EQ(g_written, (std::vector<std::int64_t>{2048, 3072}));
    EXPECT_FALSE(w.mic_wait_key);
}

TEST_F(Writer, CueThatCannotBeInsertedDropsTheVideoPacketAndAsksForAKeyFrame) {
    // A cue value of 0 means no cue at that stamp; only the video packet at 5 has one.
    w.cue_at = [](bool video, std::int64_t ts) { return video && ts == 5 ? 77u : 0u; };
    w.insert_marker = [](AVPacket*, bool, std::uint32_t) { return false; };
    g_packets = {{4}, {5}, {6}};
    drain(&video_enc, &video_st);
    // Packet 6 is written although it is no key frame: a failed cue costs its own packet and asks
    // for a key frame, but does not hold back the following ones.
    EXPECT_EQ(g_written, (std::vector<std::int64_t>{4, 6}));
    EXPECT_EQ(w.video_dropped, 1u);
    EXPECT_TRUE(w.keyframe_request);
    EXPECT_EQ(w.video_written, 2u);
}

TEST_F(Writer, FailedWriteWithoutReconnectStops) {
    // Two failures give two pairs of messages, because the stop flag set by the first does not cut
    // short the drain in progress.
    g_write_results = {AVERROR(EIO), AVERROR(EIO)};
    g_packets = {{0}, {1}};
    drain(&video_enc, &video_st);
    EXPECT_EQ(qvtest::file_text(err), "write: Input/output error\noutput failed: stopping\n"
                          "write: Input/output error\noutput failed: stopping\n");
    EXPECT_TRUE(flags.stop);
    EXPECT_FALSE(w.reconnect_thread.joinable());
}

// With the stop flag already set, the failure is only logged: neither the "output failed" line nor
// a reconnect follows, even though reconnecting is allowed.
TEST_F(Writer, FailedWriteWhileStoppingStartsNoReconnect) {
    w.may_reconnect = true;
    flags.stop = true;
    g_write_results = {AVERROR(EIO)};
    g_packets = {{0}};
    drain(&video_enc, &video_st);
    EXPECT_EQ(qvtest::file_text(err), "write: Input/output error\n");
    EXPECT_FALSE(w.reconnect_thread.joinable());
    EXPECT_FALSE(w.reconnecting);
}

TEST_F(Writer, FailedWriteStartsOneReconnectAndDropsTheRest) {
    // A real context on /dev/null gives the writer something it can actually take out and close
    // without a network.
    ASSERT_GE(saved.avio_open2(&fmt.pb, "/dev/null", AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    AVIOContext* original = fmt.pb;
    w.may_reconnect = true;
    flags.mic_active = true;
    w.dial.display_name = "STREAMPC";
    int attempts = 0;
    // Runs on the reconnect thread. The plain counter is enough because the test reads it only
    // after the join.
    w.dial.attempt = [&attempts, this](AVIOContext** slot, const std::string&, const std::string&) {
        ++attempts;
        return saved.avio_open2(slot, "/dev/null", AVIO_FLAG_WRITE, nullptr, nullptr);
    };
    // Packet 0 succeeds and packet 1 fails. Packets 2 and 3 are dropped by the writer before they
    // reach the stub, so no further results are needed.
    g_write_results = {0, AVERROR(EIO)};
    g_packets = {{0}, {1}, {2}, {3}};
    drain(&video_enc, &video_st);
    EXPECT_EQ(g_written, std::vector<std::int64_t>{0});
    EXPECT_EQ(w.video_dropped, 3u);   // the failed one and the two after it
    EXPECT_TRUE(w.reconnecting);
    EXPECT_TRUE(state_reconnecting);
    EXPECT_EQ(fmt.pb, nullptr);       // the connection was taken out
    EXPECT_FALSE(flags.mic_active);
    EXPECT_EQ(status_writes, 1);
    ASSERT_TRUE(w.reconnect_thread.joinable());
    w.reconnect_thread.join();
    EXPECT_EQ(attempts, 1);
    EXPECT_NE(w.fresh.load(), nullptr);
    EXPECT_NE(w.fresh.load(), original);
    EXPECT_NE(qvtest::file_text(out).find("link to STREAMPC lost: reconnecting"), std::string::npos);

    // the main loop takes the new connection and goes back to sending
    fmt.priv_data = nullptr;
    // The bare format context has no muxer behind it whose options could be set, so the call is
    // replaced by one that reports success.
    ffmpeg().av_opt_set = [](void*, const char*, const char*, int) { return 0; };
    EXPECT_TRUE(take_reconnected(w, hooks));
    EXPECT_NE(fmt.pb, nullptr);
    EXPECT_FALSE(w.reconnecting);
    EXPECT_FALSE(state_reconnecting);
    EXPECT_TRUE(w.keyframe_request);
    g_packets = {{9}, {10, AV_PKT_FLAG_KEY}, {11}};   // the new connection starts at a key frame
    drain(&video_enc, &video_st);
    // The 0 is left from before the drop; 9 is missing because it came ahead of the key frame.
    EXPECT_EQ(g_written, (std::vector<std::int64_t>{0, 10, 11}));
}
