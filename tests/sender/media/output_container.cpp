// The MPEG-TS output: stream ids in video and sound-only mode, the service
// name and provider, titles, and the sound layout, written to a file and read
// back with a small TS reader.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "sender/start/encoder_startup.h"
#include "sender/start/ffmpeg_startup.h"
#include "sender/media/output.h"
#include "sender/media/output_layout.h"
#include "tests/sender/support/media_ts.h"
#include "tests/support/temp_dir.h"
#include "tests/sender/support/ffmpeg_env.h"

using qvsender::ffmpeg;

namespace {

// av_dict_get from the loaded library (tests do not link FFmpeg either).
std::string title_of(AVStream* st) {
    using DictGet = decltype(&::av_dict_get);
    // The lookup runs once, on the first call, so the libraries have to be loaded by then; the
    // fixture's SetUp sees to that before a test body can ask for a title.
    static auto get = reinterpret_cast<DictGet>(dlsym(qvsender::loaded_ffmpeg_handles()[0], "av_dict_get"));
    const AVDictionaryEntry* e = get(st->metadata, "title", nullptr, 0);
    // A stream without a title gives an empty string, so a comparison reports a plain mismatch
    // instead of reading through a null entry.
    return e ? std::string(e->value) : std::string();
}

class OutputContainer : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to call
    // through ffmpeg() after a failed load.
    void SetUp() override {
        ASSERT_TRUE(qvtest::load_built_ffmpeg());
        ffmpeg().av_log_set_level(AV_LOG_QUIET);
    }

    // Opens an AAC encoder at 128 kbit/s. The check is an EXPECT because ASSERT macros need a
    // function that returns void; on failure the caller gets the empty pointer and the error
    // number is in the message.
    qvsender::CodecContextPtr aac(int channels) {
        int err = 0;
        auto c = qvsender::open_aac(channels, 128000, &err);
        EXPECT_TRUE(c) << err;
        return c;
    }
    // Size, time base and pixel format have to be set before avcodec_open2, which rejects a video
    // encoder without them.
    qvsender::CodecContextPtr h264() {
        auto& f = ffmpeg();
        qvsender::CodecContextPtr c(f.avcodec_alloc_context3(f.avcodec_find_encoder_by_name("libx264")));
        c->width = 64;
        c->height = 64;
        c->time_base = {1, 30};
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        // c->codec is already filled in because the context was allocated for that encoder.
        EXPECT_EQ(f.avcodec_open2(c.get(), c->codec, nullptr), 0);
        return c;
    }

    // Opens the output into a file, writes one silent AAC packet per sound
    // stream and the trailer, and reads the file back.
    qvtest::TsSummary write(const qvsender::OutputPlan& plan, qvsender::OutputStreams& out) {
        auto& f = ffmpeg();
        EXPECT_TRUE(qvsender::open_output(plan, out));
        // The header is written through ctx->pb, so the file is opened first. Writing the header
        // also settles the stream time bases that the packets are rescaled to below.
        EXPECT_GE(f.avio_open2(&out.ctx->pb, plan.url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
        EXPECT_EQ(qvsender::write_output_header(out.ctx), 0);
        // Pairs each encoder with its opened stream. This relies on out.extra having the same
        // order as plan.tracks. The video stream gets no packets; the sound is enough to bring out
        // the tables that the tests read.
        std::vector<std::pair<AVCodecContext*, AVStream*>> sound{{plan.main_sound, out.main_sound}};
        for (std::size_t i = 0; i < out.extra.size(); ++i) sound.push_back({plan.tracks[i].encoder, out.extra[i]});
        if (out.mic) sound.push_back({plan.mic, out.mic});
        qvsender::PacketPtr pkt(f.av_packet_alloc());
        for (auto [enc, st] : sound) {
            // The encoder is not flushed, and an AAC encoder holds input back before its first
            // packet, so a single frame might yield nothing. Three frames make sure packets come
            // out.
            for (int n = 0; n < 3; ++n) {
                qvsender::FramePtr fr(f.av_frame_alloc());
                // av_frame_get_buffer sizes its allocation from the sample count, format and
                // channel layout, so all three are set before it.
                fr->nb_samples = enc->frame_size;
                fr->format = enc->sample_fmt;
                fr->ch_layout = enc->ch_layout;
                EXPECT_EQ(f.av_frame_get_buffer(fr.get(), 0), 0);
                // The encoder takes planar float, with one buffer per channel, so each plane is
                // silenced separately.
                for (int ch = 0; ch < enc->ch_layout.nb_channels; ++ch)
                    std::fill_n(reinterpret_cast<float*>(fr->data[ch]), enc->frame_size, 0.0f);
                // Time stamps count samples: with a frame size of 1024 the three frames start at
                // 0, 1024 and 2048.
                fr->pts = n * enc->frame_size;
                EXPECT_EQ(f.avcodec_send_frame(enc, fr.get()), 0);
                while (f.avcodec_receive_packet(enc, pkt.get()) == 0) {
                    pkt->stream_index = st->index;
                    // The encoder counts samples and MPEG-TS counts at 90 kHz, so a step of 1024
                    // samples at 48 kHz becomes 1920 ticks.
                    f.av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
                    // The muxer takes over the packet's data and leaves pkt blank, which is why
                    // one packet can serve the whole loop.
                    EXPECT_EQ(f.av_interleaved_write_frame(out.ctx, pkt.get()), 0);
                }
            }
        }
        // The trailer pushes out what the interleaver still holds, and closing the output
        // completes the file. Reading it before both steps could miss the end.
        EXPECT_EQ(f.av_write_trailer(out.ctx), 0);
        qvsender::close_output(out);
        return qvtest::read_ts(qvtest::get(plan.url));
    }

    static std::vector<int> pids(const qvtest::TsSummary& s) {
        std::vector<int> v;
        for (const auto& st : s.streams) v.push_back(st.pid);
        return v;
    }

    qvtest::TempDir tmp;
};

}  // namespace

TEST_F(OutputContainer, VideoModeUsesDefaultPidsAndTheMicPid) {
    auto video = h264();
    auto main = aac(2), chat = aac(2), music = aac(2);
    auto mic = qvsender::open_mic_aac(ffmpeg().avcodec_find_encoder_by_name("aac"));
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->ch_layout.nb_channels, 1);
    EXPECT_EQ(mic->bit_rate, 96000);
    EXPECT_EQ(mic->frame_size, 1024);
    // The plan borrows the encoders through raw pointers, so the owning pointers above have to
    // outlive each use of it.
    qvsender::OutputPlan plan;
    plan.url = (tmp.path / "video.ts").string();
    plan.video = video.get();
    plan.main_sound = main.get();
    plan.sound_source = "desktop";
    // The flag on "Chat" shows up as role 3 in the layout text below. "Music" gets role 4 only
    // when music_track points at it, and this plan leaves that unset.
    plan.tracks = {{"Chat", chat.get(), true}, {"Music", music.get(), false}};
    plan.mic = mic.get();
    plan.mode = qvsender::CaptureMode::window;
    plan.srt_latency_ms = 180;
    plan.track_names = "Chat|Music";
    qvsender::OutputStreams out;
    ASSERT_TRUE(qvsender::open_output(plan, out));
    // titles are set on the streams even though MPEG-TS does not carry them
    auto title = title_of;
    EXPECT_EQ(title(out.main_sound), "Gaming PC sound");
    EXPECT_EQ(title(out.extra[1]), "Music");
    EXPECT_EQ(title(out.mic), "Mic");
    // a "Music" track without a device is an ordinary track (role 1)
    EXPECT_EQ(qvsender::layout_text(out.layout), "2,1,0,48000,2,2,3,48000,2,3,1,48000,2,4,2,48000,1");
    qvsender::close_output(out);

    // Opens the same plan a second time into the same OutputStreams, so this also relies on
    // close_output leaving out fit for reuse.
    const auto ts = write(plan, out);
    ASSERT_TRUE(ts.ok);
    // Video and the first sounds count up from 0x100. The mic does not take the next number,
    // 0x104, but its own 0x1E01.
    EXPECT_EQ(pids(ts), (std::vector<int>{0x100, 0x101, 0x102, 0x103, 0x1E01}));
    // In the program table 0x1B means H.264 and 0x0F means AAC in ADTS framing.
    EXPECT_EQ(ts.streams[0].type, 0x1B);
    EXPECT_EQ(ts.streams[1].type, 0x0F);
    EXPECT_EQ(ts.service_name, "Quorvane Sender; srt-ms=180");
    EXPECT_EQ(ts.service_provider, "Chat|Music");
}

TEST_F(OutputContainer, SoundOnlyModeUsesFixedPidsAndAnnouncesTheLayout) {
    auto main = aac(2), a = aac(2), b = aac(2);
    qvsender::OutputPlan plan;
    plan.url = (tmp.path / "card.ts").string();
    plan.sound_only = true;
    plan.main_sound = main.get();
    plan.sound_source = "game";
    plan.tracks = {{"Discord", a.get(), false}, {"Music", b.get(), false}};
    plan.music_track = 1;
    plan.mode = qvsender::CaptureMode::card_sound_only;
    plan.layout_announced = true;
    qvsender::OutputStreams out;
    const auto ts = write(plan, out);
    ASSERT_TRUE(ts.ok);
    // Sound starts at 0x101 even without a picture, so the main sound has the same PID as in video
    // mode.
    EXPECT_EQ(pids(ts), (std::vector<int>{0x101, 0x102, 0x103}));
    // After the layout number 3, each stream gives its index, role, rate and channels. Indexes
    // start at 0 as there is no video stream, and music_track = 1 gives the second track role 4.
    EXPECT_EQ(ts.service_name, "Quorvane Sender; card-layout=3,0,0,48000,2,1,1,48000,2,2,4,48000,2");
    // With no track names in the plan the provider is a lone dash.
    EXPECT_EQ(ts.service_provider, "-");
}

// After the header the layout read from the opened streams is the one the
// service name announced, so a card run that asked for it starts sending.
TEST_F(OutputContainer, OpenedLayoutMatchesTheAnnouncedOne) {
    auto main = aac(2), chat = aac(2), app = aac(2), music = aac(2);
    auto mic = qvsender::open_mic_aac(ffmpeg().avcodec_find_encoder_by_name("aac"));
    ASSERT_TRUE(mic);
    qvsender::OutputPlan plan;
    plan.url = (tmp.path / "opened.ts").string();
    plan.sound_only = true;
    plan.main_sound = main.get();
    plan.tracks = {{"Chat", chat.get(), true}, {"Discord", app.get(), false}, {"Music", music.get(), false}};
    plan.music_track = 2;
    plan.mic = mic.get();
    plan.mode = qvsender::CaptureMode::card_sound_only;
    plan.layout_announced = true;
    qvsender::OutputStreams out;
    ASSERT_TRUE(qvsender::open_output(plan, out));
    ASSERT_GE(ffmpeg().avio_open2(&out.ctx->pb, plan.url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    ASSERT_EQ(qvsender::write_output_header(out.ctx), 0);
    const auto opened = qvsender::opened_layout(plan, out);
    EXPECT_EQ(qvsend::card_layout_text(opened), "3,0,0,48000,2,1,3,48000,2,2,1,48000,2,3,4,48000,2,4,2,48000,1");
    EXPECT_EQ(out.announced_layout, qvsend::card_layout_text(opened));
    EXPECT_EQ(qvsender::sound_stream_count(out), 5u);
    qvsend::SenderState st;
    st.rx.card_layout = true;
    // A true result also copies the opened layout into st.cast_layout, which the next line
    // compares with the announced text.
    EXPECT_TRUE(qvsender::keep_cast_layout(st, true, out.announced_layout, opened));
    EXPECT_EQ(qvsend::card_layout_text(st.cast_layout), out.announced_layout);
    qvsender::close_output(out);
}

// The source name is matched with its case: "desktop" gave "Gaming PC sound" in the video test,
// while "Desktop" falls back to "Game sound". With neither a latency nor an announced layout set,
// the service name has no suffix.
TEST_F(OutputContainer, PlainServiceNameAndTitleForOtherSources) {
    auto video = h264();
    auto main = aac(2);
    qvsender::OutputPlan plan;
    plan.url = (tmp.path / "plain.ts").string();
    plan.video = video.get();
    plan.main_sound = main.get();
    plan.sound_source = "Desktop";
    qvsender::OutputStreams out;
    ASSERT_TRUE(qvsender::open_output(plan, out));
    EXPECT_EQ(title_of(out.main_sound), "Game sound");
    qvsender::close_output(out);
    const auto ts = write(plan, out);
    EXPECT_EQ(ts.service_name, "Quorvane Sender");
}

TEST(OutputLayout, TextAndTheEightEntryLimit) {
    qvsender::OutputLayout l;
    EXPECT_EQ(qvsender::layout_text(l), "0");
    l.number = 1;
    // Entries store index, rate, channels and role, but the text puts the role second, so {1, 2,
    // 3, 4} is printed as 1,4,2,3.
    l.entries[0] = {1, 2, 3, 4};
    l.entries[1] = {5, 6, 7, 8};
    l.count = 2;
    EXPECT_EQ(qvsender::layout_text(l), "1,1,4,2,3,5,8,6,7");
    AVCodecParameters par{};
    par.sample_rate = 48000;
    AVStream st{};
    st.codecpar = &par;
    // Two entries are already there, so six of these twelve calls fill the list to eight and the
    // rest leave it unchanged.
    for (int i = 0; i < 12; ++i) qvsender::add_layout_entry(l, &st, 1);
    EXPECT_EQ(l.count, 8u);
}
