// Which sound reaches the stream when the sender captures a game window in
// game-sound mode: the game's own tone on the main track, and neither the
// music nor the chat program that play on the same speakers.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
using qvtest::three_programs;

TEST(SoundGame, MainTrackCarriesOnlyTheGame) {
    SenderWorld world(three_programs());
    auto media = world.paired_media(9231, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}");
    ASSERT_TRUE(media);
    std::string out;
    ASSERT_EQ(world.run_sender({"--to-rx", "--seconds", "4", "--exe", "Game.exe", "--codec", "h264", "--w", "640", "--h",
                                "360", "--fps", "30", "--kbps", "2000", "--audio", "game", "--no-auto-level"},
                               out),
              0)
        << out;
    ASSERT_TRUE(media->wait_for("tones 1 pid 0x0101", 20)) << media->text();
    auto db = qvtest::tone_levels(media->text(), "pid 0x0101");
    qvtest::PartJudge judge;
    judge.near(db[440], -12.0, "main 440 Hz");
    judge.quiet(db[660], "main 660 Hz");
    judge.quiet(db[880], "main 880 Hz");
    const std::string text = media->text() + qvtest::sender_trouble(out);
    if (const std::string why = qvtest::unjudged(judge, out); !why.empty()) GTEST_SKIP() << why << text;
    EXPECT_EQ(judge.misses(), "") << text;
    // --no-auto-level: the status says so.
    const std::string status = world.read("sender-status.json");
    EXPECT_NE(status.find("\"auto_level\":0,"), std::string::npos) << status;
    media->say("quit");
}

}  // namespace
