// The microphone end to end: the simulated machine's mic plays its own tone
// (1100 Hz) beside the game's (440 Hz). On a track of its own the mic track
// carries only the mic; mixed into the main track it follows mic-mix.txt
// while the sender runs; and a game whose sound holds the mic's voice,
// delayed, is reported as a duplicate voice in the status file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

namespace sim = qvplat::sim;
using qvtest::SenderWorld;

// The three programs' machine with a microphone that hears `mic`, the game
// playing `game`; with the echo the game's session also holds the mic's
// sound 80 ms later at half level.
void use_machine(SenderWorld& world, const sim::Sound& mic, const sim::Sound& game, bool echo) {
    sim::Machine m = qvtest::three_programs();
    m.sessions.at(0).sound = game;
    qvtest::use_mic_machine(world, m, mic, echo ? 80 : 0);
}

sim::Sound sine(double hz, double dbfs) { return qvtest::sim_sine(hz, dbfs); }

std::vector<std::string> sender_args(const char* seconds, std::vector<std::string> more) {
    std::vector<std::string> a{"--seconds", seconds, "--codec", "h264",  "--w",   "640",      "--h",
                               "360",       "--fps", "30",    "--kbps", "2000", "--no-auto-level",
                               "--exe",     "Game.exe", "--audio", "game", "--mic", qvtest::kSimMicDevice};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The first sound stream of a TS file, left channel, as 48 kHz samples.
std::vector<float> main_sound(const std::filesystem::path& ts) {
    qvplat::SpawnOptions o;
    o.argv = {"ffmpeg", "-v", "error", "-i", ts.string(), "-map", "0:a:0", "-af", "pan=mono|c0=c0", "-f", "f32le", "-"};
    o.in = qvplat::Stdio::null();
    o.out = qvplat::Stdio::pipe();
    o.err = qvplat::Stdio::null();
    qvplat::Spawned s;
    std::string raw;
    if (qvplat::spawn(o, s) == qvplat::Err{}) {
        char buf[65536];
        std::size_t got = 0;
        while (s.out.read(buf, sizeof buf, got) == qvplat::Err{} && got > 0) raw.append(buf, got);
        s.process.wait(30000);
    }
    std::vector<float> x(raw.size() / 4);
    std::memcpy(x.data(), raw.data(), x.size() * 4);
    return x;
}

// The amplitude of a tone between two media times, in dBFS (-120 none).
double tone_db(const std::vector<float>& x, double from_s, double to_s, double hz) {
    const auto a = static_cast<std::size_t>(from_s * 48000), b = static_cast<std::size_t>(to_s * 48000);
    if (b > x.size() || b <= a) return 999.0;   // never passes a check
    const double w = 2.0 * std::numbers::pi * hz / 48000.0, coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = a; i < b; ++i) {
        const double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double amp = 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / static_cast<double>(b - a);
    return amp > 1e-6 ? 20.0 * std::log10(amp) : -120.0;
}

// A number member of the status file; NaN when absent.
double member(const std::string& status, const std::string& key) {
    const std::string head = "\"" + key + "\":";
    const auto at = status.find(head);
    return at == std::string::npos ? std::nan("") : std::strtod(status.c_str() + at + head.size(), nullptr);
}

TEST(SenderMic, OwnTrackCarriesOnlyTheMic) {
    SenderWorld world;
    use_machine(world, sine(1100, -18), sine(440, -12), false);
    auto media = world.paired_media(9271, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":4}");
    ASSERT_TRUE(media);
    std::string out;
    ASSERT_EQ(world.run_sender(sender_args("4", {"--to-rx"}), out), 0) << out;
    EXPECT_EQ(out.find("Mic unavailable"), std::string::npos) << out;
    ASSERT_TRUE(media->wait_for("tones 1 pid 0x1e01", 20)) << media->text() << out;
    const std::string seen = media->text() + qvtest::sender_trouble(out);
    const auto main = qvtest::tone_levels(seen, "pid 0x0101");
    const auto mic = qvtest::tone_levels(seen, "pid 0x1e01");
    ASSERT_FALSE(mic.empty()) << seen;
    EXPECT_NEAR(main.at(440), -12.0, 1.5) << seen;
    EXPECT_LT(main.at(1100), -50.0) << seen;
    EXPECT_NEAR(mic.at(1100), -18.0, 1.5) << seen;
    EXPECT_LT(mic.at(440), -50.0) << seen;
    EXPECT_NE(seen.find("stream 2 pid 0x1e01 codec aac rate 48000 channels 1"), std::string::npos) << seen;
    // The status file keeps the mic's level (a -18 dBFS sine: -21 dB).
    const std::string status = world.read("sender-status.json");
    EXPECT_NEAR(member(status, "mic_db"), -21.0, 1.0) << status;
    media->say("quit");
}

// A capture card whose Streaming PC takes one sound track per feed: the mic
// goes into the main track instead of a track of its own.
TEST(SenderMic, OneTrackPerFeedPutsTheMicIntoTheMainTrack) {
    SenderWorld world;
    use_machine(world, sine(1100, -18), sine(440, -12), false);
    auto media = world.paired_media(9272, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"card_audio\":0,\"audio_cap\":1}");
    ASSERT_TRUE(media);
    std::string out;
    ASSERT_EQ(world.run_sender({"--to-rx", "--card", "--audio", "system", "--seconds", "4", "--codec", "h264", "--w",
                                "640", "--h", "360", "--fps", "30", "--kbps", "2000", "--no-auto-level", "--mic",
                                qvtest::kSimMicDevice},
                               out),
              0)
        << out;
    EXPECT_NE(out.find("mic: mixed into the main sound track (one-track plan), level +0.0 dB\n"), std::string::npos) << out;
    ASSERT_TRUE(media->wait_for("tones 1 pid 0x0101", 20)) << media->text() << out;
    const std::string seen = media->text();
    EXPECT_EQ(seen.find("pid 0x1e01"), std::string::npos) << seen;
    const auto main = qvtest::tone_levels(seen, "pid 0x0101");
    EXPECT_NEAR(main.at(1100), -18.0, 1.5) << seen;
    EXPECT_NEAR(main.at(440), -12.0, 1.5) << seen;
    media->say("quit");
}

// mic-mix.txt changes while the sender runs: 0 dB, then -10 dB, then muted.
// The stream is read for the order of the mic's levels, not for when they
// changed: a busy machine shifts the moments, never the order.
TEST(SenderMic, MicInMainTrackFollowsTheMixSetting) {
    SenderWorld world;
    use_machine(world, sine(1100, -18), sine(440, -12), false);
    const auto ts = world.root() / "out.ts";
    const auto setting = world.data() / "mic-mix.txt";
    std::filesystem::create_directories(world.data());
    std::ofstream(setting) << "muted=0 vol_db=0.0\n";
    auto sender = world.sender(sender_args("14", {"--mic-into-main", "--url", ts.string()}));
    ASSERT_TRUE(sender->wait_for("mic: mixed into the main sound track (one-track plan), level +0.0 dB\n", 30))
        << sender->text();
    // The status file shows the setting the sender works with.
    auto status_shows = [&](const std::string& part) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (world.read("sender-status.json").find(part) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    };
    EXPECT_TRUE(status_shows("\"mic_sending\":1")) << world.read("sender-status.json");
    EXPECT_TRUE(status_shows("\"mic_mix\":1,\"mic_muted\":0,\"mic_vol_db\":0.0")) << world.read("sender-status.json");
    // Each setting is left in place for 2 s of the run once the sender took it.
    auto change = [&](const char* text, const char* line) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::ofstream(setting.string() + ".tmp") << text;
        std::filesystem::rename(setting.string() + ".tmp", setting);
        EXPECT_TRUE(sender->wait_for(line, 30)) << sender->text();
    };
    change("muted=0 vol_db=-10.0\n", "mic: on, level -10.0 dB\n");
    change("muted=1 vol_db=-10.0\n", "mic: muted here, level -10.0 dB\n");
    EXPECT_TRUE(status_shows("\"mic_mix\":1,\"mic_muted\":1,\"mic_vol_db\":-10.0")) << world.read("sender-status.json");
    EXPECT_TRUE(status_shows("\"mic_sending\":0")) << world.read("sender-status.json");
    ASSERT_EQ(sender->wait_exit(60), 0) << sender->text();

    // Half-second stretches a quarter second apart. Where the game's tone is
    // whole (no gap in the sound), the mic is at 0 dB (-18), -10 dB (-28),
    // muted, or between two of them while the setting changes.
    const std::vector<float> x = main_sound(ts);
    std::vector<int> order;   // 0, 1, 2: the mic's setting, stretch after stretch
    std::string seen;
    for (double from = 0.0; from + 0.5 <= static_cast<double>(x.size()) / 48000.0; from += 0.25) {
        const double game = tone_db(x, from, from + 0.5, 440), mic = tone_db(x, from, from + 0.5, 1100);
        char line[80];
        std::snprintf(line, sizeof line, "%.2f s: game %.1f mic %.1f\n", from, game, mic);
        seen += line;
        if (std::abs(game + 12.0) > 1.0) continue;
        if (std::abs(mic + 18.0) <= 1.0) order.push_back(0);
        else if (std::abs(mic + 28.0) <= 1.0) order.push_back(1);
        else if (mic < -60.0) order.push_back(2);
    }
    // Before the mic's capture delivers the main track has only the game.
    const auto first = std::find(order.begin(), order.end(), 0);
    ASSERT_NE(first, order.end()) << seen;
    order.erase(order.begin(), first);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << seen;
    for (int level : {0, 1, 2}) EXPECT_GE(std::count(order.begin(), order.end(), level), 2) << level << "\n" << seen;
}

struct VoiceCase {
    const char* name;
    bool echo;
    const char* verdict;   // the status file's members
    const char* line;      // the sender's line
};

class SenderVoiceCheck : public ::testing::TestWithParam<VoiceCase> {};

// The mic hears speech; the game plays a quiet tone and, with the echo, the
// mic's voice 80 ms later.
TEST_P(SenderVoiceCheck, VerdictReachesTheStatusFile) {
    const VoiceCase& c = GetParam();
    SenderWorld world;
    sim::Sound speech;
    speech.kind = "speech";
    speech.seed = 7;
    speech.dbfs = -10;
    use_machine(world, speech, sine(440, -30), c.echo);
    const auto ts = world.root() / "out.ts";
    auto sender = world.sender(sender_args("20", {"--url", ts.string()}));
    std::string status;
    for (int i = 0; i < 200 && status.find(c.verdict) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = world.read("sender-status.json");
    }
    EXPECT_NE(status.find(c.verdict), std::string::npos) << status << sender->text();
    EXPECT_TRUE(sender->wait_for(c.line, 5)) << sender->text();
    if (c.echo) {
        EXPECT_NEAR(member(status, "voice_dup_lag_ms"), 80, 2) << status;
        EXPECT_NE(status.find("\"voice_dup_strong\":1"), std::string::npos) << status;
    }
    sender->kill();
}

INSTANTIATE_TEST_SUITE_P(
    Echo, SenderVoiceCheck,
    ::testing::Values(VoiceCase{"Echo", true, "\"voice_dup\":2",
                                "voice check: your voice is very likely ALSO in Game and apps (it may be on stream twice)"},
                      VoiceCase{"NoEcho", false, "\"voice_dup\":1", "voice check: voice not in Game and apps"}),
    [](const ::testing::TestParamInfo<VoiceCase>& i) { return std::string(i.param.name); });

}  // namespace
