// The extra sound tracks end to end: a game, a music and a chat program play
// on the same speakers, and each program's sound must arrive on its own
// track of the stream and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;

struct TrackCase {
    const char* name;
    std::vector<std::string> sound_args;
    const char* track;           // the extra track's pid in the "tones" line
    std::vector<int> main_hz;    // tones the main track carries
    int track_hz;                // the one tone the extra track carries
    int port;                    // the stand-in's media port (cases run side by side)
};

class SoundTracks : public ::testing::TestWithParam<TrackCase> {};

TEST_P(SoundTracks, EachProgramOnItsOwnTrack) {
    const TrackCase& c = GetParam();
    SenderWorld world(qvtest::three_programs());
    auto media = world.paired_media(c.port, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":4}");
    ASSERT_TRUE(media);
    std::vector<std::string> args{"--to-rx", "--seconds", "4",    "--codec", "h264", "--w", "640",
                                  "--h",     "360",       "--fps", "30", "--kbps",  "2000", "--no-auto-level"};
    args.insert(args.end(), c.sound_args.begin(), c.sound_args.end());
    std::string out;
    ASSERT_EQ(world.run_sender(args, out), 0) << out;
    ASSERT_TRUE(media->wait_for(std::string("tones 1 ") + c.track, 20)) << media->text() << out;
    auto main = qvtest::tone_levels(media->text(), "pid 0x0101");
    auto extra = qvtest::tone_levels(media->text(), c.track);
    qvtest::PartJudge judge;
    for (int hz : {440, 660, 880}) {
        const std::string tone = " " + std::to_string(hz) + " Hz";
        const bool on_main = std::find(c.main_hz.begin(), c.main_hz.end(), hz) != c.main_hz.end();
        if (on_main)
            judge.near(main[hz], -12.0, "main" + tone);
        else
            judge.quiet(main[hz], "main" + tone);
        if (hz == c.track_hz)
            judge.near(extra[hz], -12.0, std::string(c.track) + tone);
        else
            judge.quiet(extra[hz], std::string(c.track) + tone);
    }
    const std::string text = media->text() + qvtest::sender_trouble(out);
    if (const std::string why = qvtest::unjudged(judge, out); !why.empty()) GTEST_SKIP() << why << text;
    EXPECT_EQ(judge.misses(), "") << text;
    media->say("quit");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SoundTracks,
    ::testing::Values(
        // Game sound with the chat program as an application track.
        TrackCase{"ChatApp", {"--exe", "Game.exe", "--audio", "game", "--apps", "Chat.exe"}, "pid 0x0102", {440}, 880, 9232},
        // The whole screen: everything but the music program on the main
        // track, the music on the Music track.
        TrackCase{"MusicTrack",
                  {"--display", "--audio", "system", "--exclude-pid", "7002", "--exclude-name", "Spotify.exe", "--exclude-watch", "--exclude-as-track"},
                  "pid 0x0102",
                  {440, 880},
                  660,
                  9233}),
    [](const ::testing::TestParamInfo<TrackCase>& i) { return std::string(i.param.name); });

}  // namespace
