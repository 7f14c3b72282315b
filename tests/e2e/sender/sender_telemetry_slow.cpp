// The sender's encode statistics reach the Streaming PC with the telemetry
// members once it announces a telemetry epoch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/e2e/support/sender_world.h"

namespace {

using qvtest::SenderWorld;

// The number after `"key":` in the last status request that has it; -1 when none does.
long long last_member(const std::string& text, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const auto at = text.rfind(k);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + k.size());
}

TEST(SenderTelemetry, StatusCarriesTheEncodeStatisticsOfTheEpoch) {
    SenderWorld world;
    auto media = world.paired_media(9255, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"telemetry_epoch\":5}");
    ASSERT_TRUE(media);
    std::string out;
    ASSERT_EQ(world.run_sender({"--to-rx", "--synthetic", "--seconds", "8", "--codec", "h264", "--w", "320", "--h",
                                "180", "--fps", "30", "--kbps", "800"},
                               out),
              0)
        << out;
    const std::string got = world.control_text();
    EXPECT_NE(got.find("\"telemetry_epoch\":5,\"capture_card\":0"), std::string::npos) << got;
    // The median encode time of a small synthetic picture: above nothing, far below a second.
    const long long encode_cs = last_member(got, "encode_cs");
    EXPECT_GT(encode_cs, 0) << got;
    EXPECT_LT(encode_cs, 100000) << got;
    EXPECT_GE(last_member(got, "late_bp"), 0) << got;
    media->say("quit");
}

// A crash the tray hands on is reported once the user had consented before it.
TEST(SenderTelemetry, StatusCarriesThePreviousCrashAfterConsent) {
    SenderWorld world;
    const auto script = world.root() / "status.json";
    std::ofstream(script) << "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"telemetry_epoch\":3}\n";
    std::filesystem::create_directories(world.data());
    std::ofstream(world.data() / "telemetry-consent-since") << "133000000000000000";
    const std::string secret = world.pair("STREAMPC", 9256, script);
    ASSERT_EQ(secret.size(), 64u);
    auto media = world.media_peer(9256, secret);
    std::string out;
    ASSERT_EQ(world.run_sender({"--to-rx", "--synthetic", "--seconds", "4", "--codec", "h264", "--w", "320", "--h", "180",
                                "--fps", "30", "--kbps", "800", "--previous-sender-crash", "133100000000000000"},
                               out),
              0)
        << out;
    const std::string got = world.control_text();
    EXPECT_NE(got.find("\"sender_crash\":133100000000000000"), std::string::npos) << got;
    media->say("quit");
}

}  // namespace
