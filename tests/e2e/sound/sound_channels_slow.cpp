// Sound channels end to end: the chat program plays on a headset of its own,
// which the sender sends as the Chat track. Unplugged while the sender runs,
// the role is reported missing; plugged in again, its sound comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The game and the music on the speakers, the chat on the headset.
sim::Machine headset_machine() {
    sim::Machine m = qvtest::three_programs();
    qvtest::chat_on_headset(m);
    return m;
}

TEST(SoundChannels, UnpluggedChatDeviceIsMissingAndComesBack) {
    SenderWorld world(headset_machine());
    auto media = world.paired_media(9259, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":4}");
    ASSERT_TRUE(media);
    auto s = world.sender({"--to-rx", "--display", "--show-whole-screen", "--audio", "system", "--audio-roles",
                           std::string("chat=") + qvtest::kSimHeadset, "--status-inst", "5eed0002", "--seconds", "120",
                           "--codec", "h264", "--w", "320", "--h", "180", "--fps", "15", "--kbps", "1000"});
    ASSERT_TRUE(s->wait_for("audio (side channel): playback device loopback: Headset (Simulated Audio)\n", 20))
        << s->text();
    ASSERT_TRUE(media->wait_for("connected 1", 20)) << media->text();
    ASSERT_TRUE(qvtest::status_has(world, {"\"roles_missing\":[]", "\"sending\":1"}, 10)) << world.read("sender-status.json");
    pause_s(1.0);
    media->say("mark");   // part 1: plugged in
    pause_s(3.0);

    ASSERT_EQ(sim::set_endpoint_state(qvtest::kSimHeadset, "unplugged"), qvplat::Err::ok);
    ASSERT_TRUE(qvtest::status_has(world, {"\"roles_missing\":[\"Chat\"]"}, 5)) << world.read("sender-status.json");
    ASSERT_TRUE(s->wait_for("audio (side channel): that playback device isn't there (unplugged or renamed?)\n", 5))
        << s->text();
    pause_s(1.0);
    media->say("mark");   // part 2: unplugged
    pause_s(3.0);

    ASSERT_EQ(sim::set_endpoint_state(qvtest::kSimHeadset, "active"), qvplat::Err::ok);
    const auto plugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(qvtest::status_has(world, {"\"roles_missing\":[]"}, 5)) << world.read("sender-status.json");
    // The channel retries once a second, and the status file follows within one more.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - plugged).count(), 3.0);
    pause_s(1.0);
    media->say("mark");   // part 3: back
    pause_s(3.0);

    std::ofstream(world.data() / "sender-stop-request.txt") << "5eed0002\n";
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    EXPECT_NE(out.find("audio (side channel): playback device loopback: Headset (Simulated Audio)\n",
                       out.find("that playback device isn't there")),
              std::string::npos)
        << out;
    ASSERT_TRUE(media->wait_for("tones-part 1 pid 0x0102 part 3", 20)) << media->text();
    const std::string text = media->text() + qvtest::sender_trouble(out);
    // The extra track's name travels in the programme's provider field.
    EXPECT_NE(text.find("service \"Quorvane Sender; srt-ms=180\" provider \"Chat\"\n"), std::string::npos) << text;
    qvtest::PartJudge judge;
    for (int part : {1, 2, 3}) {
        const std::string at = "part " + std::to_string(part) + " ";
        // The main track keeps the speakers' sound all along.
        auto main = qvtest::peer_part(text, "pid 0x0101", part).db;
        judge.near(main[440], -12.0, at + "main 440 Hz");
        judge.near(main[660], -12.0, at + "main 660 Hz");
        judge.quiet(main[880], at + "main 880 Hz");
        auto chat = qvtest::peer_part(text, "pid 0x0102", part).db;
        judge.quiet(chat[440], at + "Chat 440 Hz");
        judge.quiet(chat[660], at + "Chat 660 Hz");
        if (part == 2)
            judge.quiet(chat[880], at + "Chat 880 Hz");
        else
            judge.near(chat[880], -12.0, at + "Chat 880 Hz");
    }
    if (const std::string why = qvtest::unjudged(judge, out); !why.empty()) GTEST_SKIP() << why << text;
    EXPECT_EQ(judge.misses(), "") << text << out;
    media->say("quit");
}

}  // namespace
