// The opened output's sound layout: its number by capture mode, the check
// against the announced layout with the copy for the status file, and the
// sound-stream count.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "sender/media/output_layout.h"

namespace {

using qvsender::CaptureMode;
using qvsender::ModeFlags;

TEST(OutputLayoutMode, NumberFollowsTheCaptureChoice) {
    struct Row {
        const char* what;
        ModeFlags flags;
        CaptureMode mode;
    };
    const std::vector<Row> rows = {
        {"game window", {}, CaptureMode::window},
        {"whole screen", {.display = true}, CaptureMode::whole_screen},
        {"card, sound only", {.card = true, .sound_only = true}, CaptureMode::card_sound_only},
        {"card, placeholder picture", {.card = true}, CaptureMode::card_placeholder},
        {"card wins over the display", {.card = true, .display = true}, CaptureMode::card_placeholder},
        {"synthetic", {.synthetic = true}, CaptureMode::synthetic},
        {"synthetic wins over the card", {.synthetic = true, .card = true, .sound_only = true}, CaptureMode::synthetic},
        {"test window", {.test_window = true}, CaptureMode::synthetic},
        {"display wins over the test window", {.display = true, .test_window = true}, CaptureMode::whole_screen},
    };
    for (const auto& r : rows) EXPECT_EQ(qvsender::capture_mode(r.flags), r.mode) << r.what;
    EXPECT_EQ(static_cast<int>(qvsender::capture_mode({.test_window = true})), 5);
}

// Streams that stand in for an opened output: stream i has `rate` and
// `channels` as given, in index order.
struct FakeOutput {
    std::deque<AVCodecParameters> pars;
    std::deque<AVStream> streams;
    AVStream* add(int rate, int channels) {
        AVCodecParameters& p = pars.emplace_back();
        p.sample_rate = rate;
        p.ch_layout.nb_channels = channels;
        AVStream& s = streams.emplace_back();
        s.index = static_cast<int>(streams.size()) - 1;
        s.codecpar = &p;
        return &s;
    }
};

TEST(OutputLayoutOpened, EntriesInStreamOrderWithRolesAndTheEightEntryLimit) {
    FakeOutput fo;
    qvsender::OutputPlan plan;
    plan.mode = CaptureMode::whole_screen;
    qvsender::OutputStreams out;
    fo.add(0, 0);   // the video stream is not in the layout
    out.main_sound = fo.add(48000, 2);
    plan.tracks = {{"Chat", nullptr, true}, {"Music", nullptr, false}, {"Spotify", nullptr, false}};
    plan.music_track = 2;
    for (std::size_t i = 0; i < plan.tracks.size(); ++i) out.extra.push_back(fo.add(44100, 2));
    out.mic = fo.add(48000, 1);
    EXPECT_EQ(qvsend::card_layout_text(qvsender::opened_layout(plan, out)),
              "1,1,0,48000,2,2,3,44100,2,3,1,44100,2,4,4,44100,2,5,2,48000,1");
    EXPECT_EQ(qvsender::sound_stream_count(out), 5u);

    // Main + 7 extra tracks + mic: the mic's entry would be the ninth.
    for (int i = 0; i < 4; ++i) {
        plan.tracks.push_back({"Tone", nullptr, false});
        out.extra.push_back(fo.add(48000, 2));
    }
    const auto full = qvsender::opened_layout(plan, out);
    EXPECT_EQ(full.count, 8);
    EXPECT_EQ(full.entries[7][3], 1);   // the last tone track, not the mic (role 2)
    EXPECT_EQ(qvsender::sound_stream_count(out), 9u);
}

TEST(OutputLayoutCheck, AnnouncedAgainstOpened) {
    qvsend::CardLayout opened;
    opened.layout = 3;
    qvsend::add_layout_entry(opened, 0, 48000, 2, 0);
    qvsend::add_layout_entry(opened, 1, 48000, 1, 2);
    const std::string same = "3,0,0,48000,2,1,2,48000,1";
    ASSERT_EQ(qvsend::card_layout_text(opened), same);
    struct Row {
        const char* what;
        bool card_mode, asked;
        std::string announced;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"asked, same tracks", true, true, same, true},
        {"asked, the mic announced in stereo", true, true, "3,0,0,48000,2,1,2,48000,2", false},
        {"asked, a track fewer announced", true, true, "3,0,0,48000,2", false},
        {"asked, nothing announced", true, true, "", false},
        {"not asked", true, false, "", true},
        {"not a capture card", false, true, "", true},
    };
    for (const auto& r : rows) {
        qvsend::SenderState st;
        st.rx.card_layout = r.asked;
        EXPECT_EQ(qvsender::keep_cast_layout(st, r.card_mode, r.announced, opened), r.ok) << r.what;
        // The status file shows the opened layout only once it was accepted.
        EXPECT_EQ(qvsend::card_layout_text(st.cast_layout), r.ok ? same : "0") << r.what;
    }
}

}  // namespace
