// The sync cue in the loop: when a cue runs, its frame colour and beep, when
// levels go out during it, and the writer hooks that put the markers into
// real packets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes/hex.h"
#include "sender/media/cue_wiring.h"
#include "tests/sender/support/ffmpeg_env.h"

using namespace qvsender;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the sync cue from its time window to the marker bytes inside a packet. The first tests
// use plain numbers: whether a cue runs, the colour of its frames, its beep and when levels are
// written. The CueInsert tests build real FFmpeg packets, insert a marker and compare the bytes
// with the expected layout. The last one joins the parts: CueMarks gives an OutputWriter its two
// hooks, one to look up a time stamp in the video or sound history and one to insert the number
// found.
TEST(CueWiring, CueRunsOnlyWithNumberTagAndOpenWindow) {
    struct Row {
        std::uint32_t cue;
        bool tag;
        double until, now;
        std::uint32_t want;
    };
    const Row rows[] = {
        {9, true, 10.0, 9.9, 9},    // open window
        {9, true, 10.0, 10.0, 0},   // the window ends at `until`
        {9, true, 0.0, 5.0, 0},     // abandoned window
        {0, true, 10.0, 5.0, 0},    // no number
        {9, false, 10.0, 5.0, 0},   // the codec cannot carry markers
    };
    for (const Row& r : rows) {
        CueWindow w{r.cue, r.until, r.tag};
        EXPECT_EQ(w.running(r.now), r.want) << r.cue << " " << r.tag << " " << r.until << " " << r.now;
    }
}

TEST(CueWiring, WindowReadFromStateAndAbandoned) {
    qvsend::SenderState st;
    st.cue.store(77);
    st.sync_cues_allowed.store(true);
    st.rx.fast_until = 20.0;
    // The number, the permission and the end time come from three places in the state, and all
    // three are needed for 77. Abandoning clears the number and the end time.
    EXPECT_EQ(read_cue_window(st).running(19.0), 77u);
    abandon_cue(st);
    EXPECT_EQ(st.cue.load(), 0u);
    EXPECT_EQ(st.rx.fast_until, 0.0);
    EXPECT_EQ(read_cue_window(st).running(19.0), 0u);
}

TEST(CueWiring, CueTagFollowsTheVideoCodec) {
    EXPECT_TRUE(cue_tag_for(AV_CODEC_ID_H264, true));
    EXPECT_TRUE(cue_tag_for(AV_CODEC_ID_HEVC, true));
    EXPECT_FALSE(cue_tag_for(AV_CODEC_ID_AV1, true));
    EXPECT_TRUE(cue_tag_for(0, false));   // sound only
}

TEST(CueWiring, FrameIsWhiteOnceASecondElseDarkGrey) {
    const std::uint32_t white = 0xFFFFFFFFu, grey = 0xFF141414u;   // 0.08 x 255 = 20
    const struct {
        std::int64_t index;
        int fps;
        // White falls on indexes divisible by the frame rate, so index 30 is white at 30 fps but
        // grey at 60 fps, where it is half a second in.
        std::uint32_t want;
    } rows[] = {{0, 30, white}, {1, 30, grey}, {29, 30, grey}, {30, 30, white}, {90, 30, white},
                {30, 60, grey}, {120, 60, white}};
    for (const auto& r : rows) EXPECT_EQ(cue_frame_bgra(r.index, r.fps), r.want) << r.index << "@" << r.fps;
}

TEST(CueWiring, BeepFillsBothChannelsInTheFirst50msOfEachSecond) {
    // 20 frames across a second boundary: silence, then the beep from k = 0.
    std::vector<float> mix(40, 0.7f);
    // Frames 47990 to 47999 end one second and 48000 starts the next, so the beep's phase starts
    // at output frame 10. The 0.7 filled in beforehand shows that silence is written too, not just
    // left alone.
    cue_beep_fill(mix.data(), 20, 47990);
    for (int i = 0; i < 20; ++i) {
        const int k = i < 10 ? -1 : i - 10;
        const float want = k < 0 ? 0.0f : static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * k / 48000.0));
        EXPECT_FLOAT_EQ(mix[2 * i], want) << i;
        EXPECT_FLOAT_EQ(mix[2 * i + 1], want) << i;
    }
    // The beep stops after 2400 samples.
    std::vector<float> tail(8, 0.7f);
    // Covers k = 2398 to 2401. 2400 samples are 50 ms at 48 kHz, so the first two frames sound. k
    // = 2400 lies on a zero of the sine anyway, so tail[7], at k = 2401, is the better proof of
    // silence.
    cue_beep_fill(tail.data(), 4, 48000 + 2398);
    EXPECT_NE(tail[0], 0.0f);
    EXPECT_NE(tail[2], 0.0f);
    EXPECT_EQ(tail[4], 0.0f);
    EXPECT_EQ(tail[7], 0.0f);
}

TEST(CueWiring, LevelWritesFourTimesASecondOnlyInsideTheWindow) {
    // A write is due from next on, but before both the tick and the end of the window. At exactly
    // 11.00 the tick has it, and at exactly 12.00 the window is over.
    const struct {
        double now, until, tick, next;
        bool want;
    } rows[] = {
        {10.30, 12.0, 11.0, 10.25, true},    // due
        {10.20, 12.0, 11.0, 10.25, false},   // not yet
        {11.00, 12.0, 11.0, 10.25, false},   // the tick writes instead
        {12.00, 12.0, 13.0, 11.25, false},   // the window has closed
        {10.30, 0.0, 11.0, 0.0, false},      // no cue
        {10.30, 12.0, 11.0, 0.0, true},      // first write of a run
    };
    for (const auto& r : rows)
        EXPECT_EQ(cue_level_due(r.now, r.until, r.tick, r.next), r.want) << r.now << " " << r.until;
}

class CueInsert : public ::testing::Test {
protected:
    // The FFmpeg functions must be loaded before ffmpeg() is used; a failed assertion here keeps
    // the test body from running.
    void SetUp() override { ASSERT_TRUE(qvtest::load_built_ffmpeg()); }
    void TearDown() override {
        for (AVPacket* p : packets) ffmpeg().av_packet_free(&p);
    }
    AVPacket* packet(const Bytes& b) {
        AVPacket* p = ffmpeg().av_packet_alloc();
        // Stored before the packet grows, so TearDown frees it even when growing fails and nullptr
        // is returned.
        packets.push_back(p);
        if (ffmpeg().av_grow_packet(p, static_cast<int>(b.size())) < 0) return nullptr;
        std::memcpy(p->data, b.data(), b.size());
        return p;
    }
    static Bytes bytes(const AVPacket* p) { return Bytes(p->data, p->data + p->size); }
    std::vector<AVPacket*> packets;
};

TEST_F(CueInsert, VideoMarkerGoesInFrontOfTheFirstPictureUnit) {
    struct Row {
        const char* what;
        bool hevc;
        Bytes head, picture;
    };
    const Row rows[] = {
        {"h264 aud+sps, 4-byte start", false, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42}, {0, 0, 0, 1, 0x65, 0x88, 0x84}},
        {"h264 3-byte start", false, {0, 0, 1, 0x68, 0xCE}, {0, 0, 1, 0x41, 0x9A}},
        {"hevc vps, idr", true, {0, 0, 0, 1, 0x40, 0x01, 0x0C}, {0, 0, 0, 1, 0x26, 0x01, 0xAF}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes au = r.head;
        au.insert(au.end(), r.picture.begin(), r.picture.end());
        AVPacket* p = packet(au);
        ASSERT_TRUE(p);
        // 0x00000300 holds the bytes 00 00 03, which need an emulation prevention byte, so the
        // marker is longer than for a number without such a run. The expected bytes take their
        // length from build_cue_sei for that reason.
        ASSERT_TRUE(insert_cue_marker(p, true, r.hevc, 0x00000300));
        std::uint8_t m[qvsend::cue_sei_room];
        const std::size_t len = qvsend::build_cue_sei(m, r.hevc, 0x00000300);
        Bytes want = r.head;
        want.insert(want.end(), m, m + len);
        want.insert(want.end(), r.picture.begin(), r.picture.end());
        EXPECT_EQ(qv::hex_lower(bytes(p).data(), p->size), qv::hex_lower(want.data(), want.size()));
    }
}

TEST_F(CueInsert, PacketsThatCannotCarryTheMarkerAreRefusedUnchanged) {
    const struct {
        const char* what;
        bool video;
        Bytes b;
    } rows[] = {
        {"parameter sets only", true, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}},
        {"no start code", true, {0x65, 0x88, 0x84}},
        {"adts with crc", false, {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x5F, 0xFC, 0xAA, 0xBB, 0xCC}},
        {"adts length disagrees", false, {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xAA, 0xBB, 0xCC}},
    };
    for (const auto& r : rows) {
        AVPacket* p = packet(r.b);
        ASSERT_TRUE(p);
        EXPECT_FALSE(insert_cue_marker(p, r.video, false, 5)) << r.what;
        // A refusal must leave size and content as they were, since the packet is still a valid
        // one to send. In the last row the header says 8 + 3 = 11 bytes while the packet has 10.
        EXPECT_EQ(bytes(p), r.b) << r.what;
    }
}

TEST_F(CueInsert, SoundMarkerLeadsARawFrame) {
    AVPacket* p = packet({0x21, 0x10, 0x04});
    ASSERT_TRUE(p);
    ASSERT_TRUE(insert_cue_marker(p, false, false, 0x01020304));
    EXPECT_EQ(qv::hex_lower(p->data, p->size), "800c5156513101020304fefdfcfb211004");
}

TEST_F(CueInsert, WriterHooksLookUpBothHistories) {
    OutputWriter w;
    w.hevc = true;
    CueMarks marks;
    // Attached before anything is pushed, yet the lookups below find the entries, so the hooks
    // read the histories at call time.
    marks.attach(w);
    marks.video.push(5, 11);
    marks.sound.push(1024, 12);
    ASSERT_TRUE(w.cue_at && w.insert_marker);
    EXPECT_EQ(w.cue_at(true, 5), 11u);
    EXPECT_EQ(w.cue_at(true, 6), 0u);        // video: exactly that frame
    EXPECT_EQ(w.cue_at(true, 1024), 0u);     // the histories stay apart
    // Sound matches within 2048 either way, so 1024 + 2048 is found and 1024 - 2049 is one too
    // far.
    EXPECT_EQ(w.cue_at(false, 1024 + 2048), 12u);
    EXPECT_EQ(w.cue_at(false, 1024 - 2049), 0u);
    // The writer's codec decides the marker's NAL header.
    AVPacket* p = packet({0, 0, 1, 0x26, 0x01, 0xAF});
    ASSERT_TRUE(p);
    ASSERT_TRUE(w.insert_marker(p, true, 11));
    EXPECT_EQ(qv::hex_lower(p->data, 6), "000000014e01");
}

}  // namespace
