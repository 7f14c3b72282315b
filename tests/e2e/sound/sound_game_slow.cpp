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
    EXPECT_NEAR(db[440], -12.0, 1.5) << media->text() << qvtest::sender_trouble(out);
    EXPECT_LT(db[660], -50.0) << media->text();
    EXPECT_LT(db[880], -50.0) << media->text();
    // --no-auto-level: the status says so.
    const std::string status = world.read("sender-status.json");
    EXPECT_NE(status.find("\"auto_level\":0,"), std::string::npos) << status;
    media->say("quit");
}

}  // namespace
