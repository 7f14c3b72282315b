// The Streaming PC's answer on how many sound tracks it takes per feed, end
// to end: sound channels it cannot take go out as one mix.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

TEST(SenderTrackCount, OneTrackPerFeedSendsOneMixInsteadOfTheChatChannel) {
    // The chat program plays on a headset that is not the default device.
    sim::Machine m = qvtest::three_programs();
    qvtest::chat_on_headset(m);
    SenderWorld world(m);
    auto media = world.paired_media(9251, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":1}");
    ASSERT_TRUE(media);
    std::string out;
    ASSERT_EQ(world.run_sender({"--to-rx", "--display", "--show-whole-screen", "--audio", "system", "--audio-roles",
                                std::string("chat=") + qvtest::kSimHeadset, "--no-auto-level", "--seconds", "4", "--codec",
                                "h264", "--w", "320", "--h", "180", "--fps", "30", "--kbps", "800"},
                               out),
              0)
        << out;
    EXPECT_NE(out.find("Sound channels: the streaming PC takes fewer sound tracks per feed; sending one mix instead "
                       "of separate sound devices\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("app sound tracks:"), std::string::npos) << out;
    EXPECT_EQ(out.find("audio channel Chat"), std::string::npos) << out;

    ASSERT_TRUE(media->wait_for("tones 1 pid 0x0101", 20)) << media->text() << out;
    const std::string t = media->text();
    EXPECT_EQ(t.find("pid 0x0102"), std::string::npos) << t;   // no second sound track
    // The one mix is the default device's: the game and the music, not the headset.
    const auto main = qvtest::tone_levels(t, "pid 0x0101");
    EXPECT_NEAR(main.at(440), -12.0, 1.5) << t;
    EXPECT_NEAR(main.at(660), -12.0, 1.5) << t;
    EXPECT_LT(main.at(880), -50.0) << t;
    media->say("quit");
}

}  // namespace
