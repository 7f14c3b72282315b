// A capture card whose Streaming PC asks for the sound layout: the service
// name announces it, the status file shows it while sending, the "sending"
// line counts the microphone's own track, and the status messages name the
// cast.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

namespace sim = qvplat::sim;
using qvtest::SenderWorld;

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(SenderCardLayout, AnnouncedLayoutIsSentShownAndTheCastNamed) {
    SenderWorld world;
    qvtest::use_mic_machine(world, qvtest::three_programs(), qvtest::sim_sine(1100, -18));
    const auto script = world.root() / "status.json";
    std::ofstream(script) << "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"card_audio\":1,"
                             "\"card_layout\":1,\"audio_cap\":2}\n";
    const std::string secret = world.pair("STREAMPC", 9281, script);
    ASSERT_EQ(secret.size(), 64u);
    auto media = world.media_peer(9281, secret);
    const std::int64_t before = unix_ms();
    auto sender = world.sender({"--to-rx", "--card", "--audio", "system", "--seconds", "5", "--no-auto-level", "--mic",
                                qvtest::kSimMicDevice});
    // Main sound (stream 0, stereo) and the mic (stream 1, mono, role 2).
    const std::string layout = "3,0,0,48000,2,1,2,48000,1";
    ASSERT_TRUE(sender->wait_for("sending AAC sound only (2 track(s)) to srt://127.0.0.1:9281\n", 30)) << sender->text();
    bool shown = false;
    for (int i = 0; i < 30 && !shown; ++i) {
        shown = world.read("sender-status.json").rfind("{\"_status_ro\":\"" + layout + "\",", 0) == 0;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(shown) << world.read("sender-status.json");
    ASSERT_EQ(sender->wait_exit(30), 0) << sender->text();
    const std::int64_t after = unix_ms();
    const std::string out = sender->text();
    EXPECT_EQ(out.find("differ from the announced layout"), std::string::npos) << out;
    // Once the cast has ended the status file no longer shows a layout.
    EXPECT_EQ(world.read("sender-status.json").rfind("{\"_status_ro\":\"0\",", 0), 0u) << world.read("sender-status.json");

    ASSERT_TRUE(media->wait_for("service \"", 20)) << media->text();
    const std::string seen = media->text();
    EXPECT_NE(seen.find("service \"Quorvane Sender; srt-ms=180; card-layout=" + layout + "\""), std::string::npos)
        << seen;

    // The status messages sent after the cast began carry its id.
    const std::string got = world.control_text();
    const auto at = got.rfind("\"cast\":");
    ASSERT_NE(at, std::string::npos) << got;
    const long long cast = std::atoll(got.c_str() + at + 7);
    EXPECT_GE(cast, before) << got;
    EXPECT_LE(cast, after) << got;
    media->say("quit");
}

}  // namespace
