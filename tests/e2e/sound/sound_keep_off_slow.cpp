// Keeping the music program off the whole-screen stream, end to end: the
// test writes the keep-off records as the tray does, and the stream shows
// what was kept off while the music program restarts and while an
// anti-cheat service runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

constexpr const char* kSession = "5eed0123abcd4567";
constexpr const char* kInst = "5eed0001";
constexpr std::uint32_t kParent = 5000100;   // the parent sim_process gives every program

// Replaces the record in one step, as the tray does.
void write_record(const SenderWorld& world, std::uint32_t pid, std::uint32_t gen) {
    const auto tmp = world.data() / "exclude-pid.tmp";
    std::ofstream(tmp, std::ios::binary) << pid << "\nSpotify.exe\n" << kSession << "\n" << gen << "\n" << kParent << "\n";
    std::filesystem::rename(tmp, world.data() / "exclude-pid.txt");
}

// The music program closes and starts again under a new process id.
void restart_music(std::uint32_t old_pid, std::uint32_t new_pid) {
    ASSERT_EQ(sim::end_process(old_pid), qvplat::Err::ok);
    ASSERT_EQ(sim::start_process(qvtest::sim_process(new_pid, "C:\\Music\\Spotify.exe")), qvplat::Err::ok);
    ASSERT_EQ(sim::add_session({{"pid", new_pid},
                                {"endpoint", qvtest::kSimSpeakers},
                                {"sound", {{"kind", "sine"}, {"hz", 660}, {"dbfs", -12}}}}),
              qvplat::Err::ok);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

struct KeepOffCase {
    const char* name;
    bool music_track;   // --exclude-as-track: the music on its own track
    int port;
};

void PrintTo(const KeepOffCase& c, std::ostream* os) { *os << c.name; }

class SoundKeepOff : public ::testing::TestWithParam<KeepOffCase> {};

TEST_P(SoundKeepOff, FollowsTheRecordsAndIsLostUnderAntiCheat) {
    const KeepOffCase& c = GetParam();
    SenderWorld world(qvtest::three_programs());
    auto media = world.paired_media(c.port, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":4}");
    ASSERT_TRUE(media);
    std::vector<std::string> args{"--to-rx", "--display", "--show-whole-screen", "--audio", "system",
                                  "--exclude-pid", "7002", "--exclude-name", "Spotify.exe", "--exclude-session",
                                  kSession, "--exclude-watch", "--status-inst", kInst, "--seconds", "120",
                                  "--codec", "h264", "--w", "320", "--h", "180", "--fps", "15", "--kbps", "1000"};
    if (c.music_track) args.push_back("--exclude-as-track");
    auto s = world.sender(args);
    auto acked = [&](std::uint32_t gen) {
        std::vector<std::string> parts{"\"exclude_state\":1", "\"exclude_ack_gen\":" + std::to_string(gen),
                                       std::string("\"exclude_music\":") + (c.music_track ? "1" : "0"),
                                       std::string("\"exclude_session\":\"") + kSession + "\""};
        parts.push_back("\"music_ack_gen\":" + std::to_string(c.music_track ? gen : 0));
        return parts;
    };
    // The command line's target runs as the record generation 1.
    ASSERT_TRUE(qvtest::status_has(world, acked(1), 20)) << world.read("sender-status.json") << s->text();
    ASSERT_TRUE(media->wait_for("connected 1", 20)) << media->text();

    // The tray's next record learns the instance (the parent): the running
    // capture is confirmed without a restart.
    write_record(world, 7002, 2);
    ASSERT_TRUE(qvtest::status_has(world, acked(2), 5)) << world.read("sender-status.json");
    pause_s(2.0);
    media->say("mark");   // part 1: kept off
    pause_s(3.0);

    // The music program restarts; the tray names the new process.
    media->say("mark");   // part 2: the switch
    restart_music(7002, 7004);
    write_record(world, 7004, 3);
    const auto written = std::chrono::steady_clock::now();
    std::vector<std::string> rearmed = acked(3);
    rearmed.push_back("\"exclude_pid\":7004");
    ASSERT_TRUE(qvtest::status_has(world, rearmed, 10)) << world.read("sender-status.json") << s->text();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count(), 5.0);
    pause_s(2.0);
    media->say("mark");   // part 3: kept off again
    pause_s(3.0);

    // An anti-cheat service starts and the music program restarts once more:
    // the tray cannot look (no record), the lost capture is not tried again,
    // and everything the speakers play goes out.
    media->say("mark");   // part 4: the switch
    ASSERT_EQ(sim::set_service("EasyAntiCheat", qvplat::ServiceState::running), qvplat::Err::ok);
    restart_music(7004, 7005);
    ASSERT_TRUE(qvtest::status_has(world, {"\"exclude_state\":4", "\"exclude_ack_gen\":0", "\"music_ack_gen\":0"}, 10))
        << world.read("sender-status.json") << s->text();
    // The capture falls back to the speakers' loopback a second later.
    ASSERT_TRUE(s->wait_for("audio system sound (output device loopback): could not keep Spotify.exe off", 15))
        << s->text();
    pause_s(2.0);
    media->say("mark");   // part 5: lost
    pause_s(3.0);

    std::ofstream(world.data() / "sender-stop-request.txt") << kInst << "\n";
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    ASSERT_TRUE(media->wait_for("tones-part 1 pid 0x0101 part 5", 20)) << media->text();
    if (c.music_track) {
        ASSERT_TRUE(media->wait_for("tones-part 1 pid 0x0102 part 5", 20)) << media->text();
    }

    // Record 2 only confirmed; record 3 re-armed once.
    EXPECT_EQ(count(out, "keep off the stream: Spotify.exe (re-armed)\n"), 1u) << out;
    EXPECT_EQ(count(out, "keep off the stream: "), 1u) << out;

    const std::string text = media->text() + qvtest::sender_trouble(out);
    qvtest::PartJudge judge;
    for (int part : {1, 3}) {
        const std::string at = "part " + std::to_string(part) + " ";
        auto main = qvtest::peer_part(text, "pid 0x0101", part).db;
        judge.near(main[440], -12.0, at + "main 440 Hz");
        judge.near(main[880], -12.0, at + "main 880 Hz");
        judge.quiet(main[660], at + "main 660 Hz");
        if (!c.music_track) continue;
        auto music = qvtest::peer_part(text, "pid 0x0102", part).db;
        judge.near(music[660], -12.0, at + "Music 660 Hz");
        judge.quiet(music[440], at + "Music 440 Hz");
        judge.quiet(music[880], at + "Music 880 Hz");
    }
    // Lost: the speakers' whole sound on the main track, nothing on the Music track.
    auto main = qvtest::peer_part(text, "pid 0x0101", 5).db;
    for (int hz : {440, 660, 880}) judge.near(main[hz], -12.0, "part 5 main " + std::to_string(hz) + " Hz");
    if (c.music_track) {
        auto music = qvtest::peer_part(text, "pid 0x0102", 5).db;
        judge.quiet(music[660], "part 5 Music 660 Hz");
        EXPECT_NE(text.find("provider \"Music\"\n"), std::string::npos) << text;
    }
    if (const std::string why = qvtest::unjudged(judge, out); !why.empty()) GTEST_SKIP() << why << text;
    EXPECT_EQ(judge.misses(), "") << text << out;
    media->say("quit");
}

INSTANTIATE_TEST_SUITE_P(Modes, SoundKeepOff,
                         ::testing::Values(KeepOffCase{"KeptOff", false, 9241}, KeepOffCase{"MusicTrack", true, 9242}),
                         [](const ::testing::TestParamInfo<KeepOffCase>& i) { return std::string(i.param.name); });

}  // namespace
