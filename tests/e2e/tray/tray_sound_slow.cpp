// The tray's sound choices end to end: the production tray (quorvane
// --no-tray) picks a program through its guarded API, starts the real sender,
// and follows the program while the Streaming-PC stand-in measures what each
// sound track carries.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"
#include "tests/e2e/tray_support.h"

namespace {

namespace sim = qvplat::sim;
using qvtest::contains;
using qvtest::SenderWorld;
using qvtest::wait_for;

void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The production tray of a sender world, and its API.
struct SoundTray {
    // Held by reference, so the world must outlive this object. The process below can be replaced
    // while the world stays, as the takeover test does after killing the first tray.
    SenderWorld& world;
    std::unique_ptr<qvtest::Proc> tray;

    // The preferences are written before the launch, so that the tray finds them when it starts.
    SoundTray(SenderWorld& w, const std::string& prefs) : world(w) {
        std::filesystem::create_directories(world.data());
        qvtest::put(world.data() / "play-prefs.json", prefs);
        tray = world.sender({"--no-tray"}, {{"QV_SIM_SESSION", "1"}});
    }
    // The token stands for readiness. This works only for the first tray of a world: after a kill
    // the old token is still in the folder, and this would return at once.
    bool ready() {
        return wait_for([&] { return !qvtest::tray_token(world.data()).empty(); }, 20000);
    }
    qvtest::ApiAnswer api(const std::string& method, const std::string& path, const std::string& body = "") {
        return qvtest::tray_api(world.data(), method, path, body);
    }
    // The "exclude" member of the state document.
    std::string exclude() {
        const std::string s = api("GET", "/api/state").body;
        const auto at = s.find("\"exclude\":{");
        // Cuts from the key up to and including the first double closing brace, or gives an empty
        // string when the key is absent. With the key at 10 and the braces at 50 the length is 50
        // + 2 - 10 = 42.
        return at == std::string::npos ? std::string() : s.substr(at, s.find("}}", at) + 2 - at);
    }
    // All parts must be present in one and the same state answer; parts seen in different polls do
    // not add up.
    bool exclude_has(const std::vector<std::string>& parts, int ms) {
        return wait_for(
            [&] {
                const std::string e = exclude();
                for (const auto& p : parts)
                    if (!contains(e, p)) return false;
                return true;
            },
            ms);
    }
    std::string record() const { return world.read("exclude-pid.txt"); }
    void stop() { (void)api("POST", "/api/stop", "{\"op\":\"sound-1\"}"); }
};

constexpr const char* kPrefs = "{\"setup_done\":true,\"quality\":\"720p30\"}\n";
// Announces an audio_cap of 4, where the mic test announces 1 so that the mic lands in the main
// track.
constexpr const char* kStatus4 = "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":4}";

void start_music(std::uint32_t pid) {
    // The process must exist before the sound session that refers to its pid. These assertions
    // leave only this helper, so a failure is recorded but the calling test runs on.
    ASSERT_EQ(sim::start_process(qvtest::sim_process(pid, "C:\\Music\\Spotify.exe")), qvplat::Err::ok);
    ASSERT_EQ(sim::add_session({{"pid", pid},
                                {"endpoint", qvtest::kSimSpeakers},
                                {"sound", {{"kind", "sine"}, {"hz", 660}, {"dbfs", -12}}}}),
              qvplat::Err::ok);
}

// The first line of the record: its target.
std::string target_line(const std::string& record) { return record.substr(0, record.find('\n')); }

// The three programs with no window in front (a game in front holds the
// keep-off monitor back, which the state shows as "armed_held").
sim::Machine programs_in_background() {
    sim::Machine m = qvtest::three_programs();
    m.foreground = 0;
    return m;
}

// Follows one program through its whole life: kept off, closed, restarted under a new pid and kept
// off again, then restarted where the tray can't look. The marks cut the stream into parts, and
// the tones are judged at the end for the parts in which the exclusion was in force.
TEST(TraySound, KeepsTheChosenProgramOffAndFollowsIt) {
    SenderWorld world(programs_in_background());
    auto media = world.paired_media(9331, kStatus4);
    ASSERT_TRUE(media);
    SoundTray t(world, kPrefs);
    ASSERT_TRUE(t.ready()) << t.tray->text();

    const auto apps = t.api("GET", "/api/exclude-apps");
    ASSERT_EQ(apps.status, 200) << apps.body;
    EXPECT_TRUE(contains(apps.body, "{\"exe\":\"Spotify.exe\",\"label\":\"Spotify\",\"peak\":")) << apps.body;
    EXPECT_TRUE(contains(apps.body, "{\"exe\":\"Chat.exe\",\"label\":\"Chat\",\"peak\":")) << apps.body;
    const auto pick = t.api("POST", "/api/exclude-apps", "{\"exe\":\"Spotify.exe\",\"mode\":\"hide\"}");
    ASSERT_EQ(pick.body, "{\"ok\":1,\"open\":1,\"copies\":1,\"applies\":\"now\"}");

    const auto start = t.api("POST", "/api/start", "{\"whole\":1}");
    ASSERT_EQ(start.status, 200) << start.body;
    ASSERT_TRUE(t.exclude_has({"\"state\":\"armed\"", "\"acked\":1"}, 40000))
        << t.exclude() << world.read("sender-status.json") << world.read("sender.log");
    // The sender acknowledged the tray's latest record.
    const std::string record = t.record();
    // The generation is the fourth line of the record: three rounds each drop one line, and the
    // next cut keeps the text up to the line end. A record of 7002, a, b, 5 leaves 5.
    std::string gen = record;
    for (int i = 0; i < 3; ++i) gen = gen.substr(gen.find('\n') + 1);
    gen = gen.substr(0, gen.find('\n'));
    // The comma after the number keeps a generation of 5 from matching an acknowledged 51.
    EXPECT_TRUE(contains(world.read("sender-status.json"), "\"exclude_ack_gen\":" + gen + ",")) << record;
    EXPECT_EQ(target_line(record), "7002");
    ASSERT_TRUE(media->wait_for("connected 1", 30)) << media->text();
    // Leaves time for sound made before the exclusion took hold to pass through, so that it
    // doesn't fall into part 1.
    pause_s(2.0);
    media->say("mark");  // part 1: kept off
    pause_s(3.0);
    media->say("mark");  // part 2: the restart

    // The music program closes and starts again: each change is a new record.
    ASSERT_EQ(sim::end_process(7002), qvplat::Err::ok);
    // A target of 0 means that there is no process to keep off, which is what the record must show
    // once the program has closed.
    ASSERT_TRUE(wait_for([&] { return target_line(t.record()) == "0"; }, 30000)) << t.record();
    EXPECT_TRUE(t.exclude_has({"\"state\":\"closed\""}, 30000)) << t.exclude();
    start_music(7004);
    // The record is checked before the state, so the armed state that follows belongs to the new
    // process and not to the old one.
    ASSERT_TRUE(wait_for([&] { return target_line(t.record()) == "7004"; }, 30000)) << t.record();
    ASSERT_TRUE(t.exclude_has({"\"state\":\"armed\"", "\"acked\":1"}, 30000))
        << t.exclude() << world.read("sender-status.json");
    pause_s(2.0);
    media->say("mark");  // part 3: kept off again
    pause_s(3.0);

    // An anti-cheat service starts and the program restarts under it: the tray
    // cannot look, and the sender's exclusion is lost.
    ASSERT_EQ(sim::set_service("EasyAntiCheat", qvplat::ServiceState::running), qvplat::Err::ok);
    ASSERT_EQ(sim::end_process(7004), qvplat::Err::ok);
    start_music(7005);
    EXPECT_TRUE(t.exclude_has({"\"state\":\"lost\"", "\"locked\":1"}, 30000))
        << t.exclude() << world.read("sender-status.json");
    t.stop();

    ASSERT_TRUE(media->wait_for("tones-part 1 pid 0x0101 part 3", 30)) << media->text();
    const std::string log = world.read("sender.log");
    const std::string text = media->text() + qvtest::sender_trouble(log);
    qvtest::PartJudge judge;
    // Part 2 is left out because it spans the restart, where the music may be heard for a moment
    // before the new process is kept off.
    for (int part : {1, 3}) {
        SCOPED_TRACE(part);
        auto main = qvtest::peer_part(text, "pid 0x0101", part).db;
        ASSERT_FALSE(main.empty()) << text;
        const std::string at = "part " + std::to_string(part) + " ";
        // The two other tones must be there at their level. Without them, silence at 660 Hz could
        // just mean that the track carried nothing.
        judge.near(main[440], -12.0, at + "main 440 Hz");
        judge.near(main[880], -12.0, at + "main 880 Hz");
        judge.quiet(main[660], at + "main 660 Hz");
    }
    // The reason for not judging is asked for before the misses, so a run that can't be judged is
    // skipped and not reported as a failure.
    if (const std::string why = qvtest::unjudged(judge, log); !why.empty()) GTEST_SKIP() << why << text;
    EXPECT_EQ(judge.misses(), "") << text;
    media->say("quit");
}

// The tray is killed while it keeps the music off; the next tray finds the
// sender running and takes the keep-off watch over, so a restarted music
// program stays off the stream.
TEST(TraySound, NextTrayTakesTheKeepOffOverFromAKilledOne) {
    SenderWorld world(programs_in_background());
    auto media = world.paired_media(9334, kStatus4);
    ASSERT_TRUE(media);
    SoundTray t(world, kPrefs);
    ASSERT_TRUE(t.ready()) << t.tray->text();
    ASSERT_EQ(t.api("POST", "/api/exclude-apps", "{\"exe\":\"Spotify.exe\",\"mode\":\"hide\"}").status, 200);
    ASSERT_EQ(t.api("POST", "/api/start", "{\"whole\":1}").status, 200);
    ASSERT_TRUE(t.exclude_has({"\"state\":\"armed\"", "\"acked\":1"}, 40000))
        << t.exclude() << world.read("sender-status.json");
    ASSERT_TRUE(media->wait_for("connected 1", 30)) << media->text();

    // Kept because the token file outlives the killed tray; a token that is both present and
    // different shows that the new tray is serving.
    const std::string token = qvtest::tray_token(world.data());
    t.tray->kill();
    ASSERT_GE(t.tray->wait_exit(10), 0);
    t.tray = world.sender({"--no-tray"}, {{"QV_SIM_SESSION", "1"}});
    ASSERT_TRUE(wait_for([&] {
        const std::string now = qvtest::tray_token(world.data());
        return !now.empty() && now != token;
    }, 20000)) << t.tray->text();
    // The new tray must report the exclusion as armed and acknowledged before the music program
    // restarts. The change that follows is then its own work and not a leftover from the killed
    // tray.
    ASSERT_TRUE(t.exclude_has({"\"state\":\"armed\"", "\"acked\":1"}, 20000))
        << t.exclude() << world.read("sender-status.json") << t.record();

    ASSERT_EQ(sim::end_process(7002), qvplat::Err::ok);
    start_music(7004);
    // The first tray is dead, so only the second can have written the new pid into the record.
    ASSERT_TRUE(wait_for([&] { return target_line(t.record()) == "7004"; }, 30000)) << t.record();
    ASSERT_TRUE(t.exclude_has({"\"state\":\"armed\"", "\"acked\":1"}, 30000))
        << t.exclude() << world.read("sender-status.json");
    pause_s(2.0);
    media->say("mark");  // part 1: the restarted program, kept off
    pause_s(3.0);
    media->say("mark");
    t.stop();

    ASSERT_TRUE(media->wait_for("tones-part 1 pid 0x0101 part 1", 30)) << media->text();
    const std::string log = world.read("sender.log");
    const std::string text = media->text() + qvtest::sender_trouble(log);
    auto main = qvtest::peer_part(text, "pid 0x0101", 1).db;
    ASSERT_FALSE(main.empty()) << text;
    qvtest::PartJudge judge;
    // Shows that the track carries sound at all, which gives the silence at 660 Hz below its
    // meaning.
    judge.near(main[440], -12.0, "part 1 main 440 Hz");
    judge.quiet(main[660], "part 1 main 660 Hz");
    if (const std::string why = qvtest::unjudged(judge, log); !why.empty()) GTEST_SKIP() << why << text;
    EXPECT_EQ(judge.misses(), "") << text;
    media->say("quit");
}

// In track mode the program is taken out of the main track and put on one of its own, so both
// directions are judged: no music in the main track, and no other program in the Music track.
TEST(TraySound, MusicTrackCarriesOnlyTheMusic) {
    SenderWorld world(programs_in_background());
    auto media = world.paired_media(9332, kStatus4);
    ASSERT_TRUE(media);
    SoundTray t(world, kPrefs);
    ASSERT_TRUE(t.ready()) << t.tray->text();
    (void)t.api("GET", "/api/exclude-apps");
    ASSERT_EQ(t.api("POST", "/api/exclude-apps", "{\"exe\":\"Spotify.exe\",\"mode\":\"track\"}").status, 200);
    ASSERT_EQ(t.api("POST", "/api/start", "{\"whole\":1}").status, 200);
    ASSERT_TRUE(t.exclude_has({"\"state\":\"armed\"", "\"acked\":1", "\"mode\":\"track\""}, 40000))
        << t.exclude() << world.read("sender-status.json") << world.read("sender.log");
    EXPECT_TRUE(contains(world.read("sender.log") + world.read("sender-status.json"), "\"exclude_music\":1"))
        << world.read("sender-status.json");
    const std::string e = t.exclude();
    // The 8 skips the key with its quotes and colon, and atoi stops at the first character that is
    // not a digit. Only the lowest bit is tested: 3 passes and 2 fails, whatever the higher bits
    // hold.
    const auto flags = std::atoi(e.substr(e.find("\"flags\":") + 8).c_str());
    EXPECT_EQ(flags & 1, 1) << e;
    ASSERT_TRUE(media->wait_for("connected 1", 30)) << media->text();
    pause_s(2.0);
    media->say("mark");
    pause_s(3.0);
    // Ends part 1 before the Stop, so that the end of the stream isn't measured with it.
    media->say("mark");
    t.stop();
    ASSERT_TRUE(media->wait_for("tones-part 1 pid 0x0102 part 1", 30)) << media->text();
    const std::string log = world.read("sender.log");
    const std::string text = media->text() + qvtest::sender_trouble(log);
    auto main = qvtest::peer_part(text, "pid 0x0101", 1).db;
    auto music = qvtest::peer_part(text, "pid 0x0102", 1).db;
    // Both tables must hold measurements before single tones are looked up in them.
    ASSERT_FALSE(main.empty() || music.empty()) << text;
    qvtest::PartJudge judge;
    judge.quiet(main[660], "part 1 main 660 Hz");
    judge.near(main[440], -12.0, "part 1 main 440 Hz");
    judge.near(music[660], -12.0, "part 1 Music 660 Hz");
    judge.quiet(music[440], "part 1 Music 440 Hz");
    judge.quiet(music[880], "part 1 Music 880 Hz");
    if (const std::string why = qvtest::unjudged(judge, log); !why.empty()) GTEST_SKIP() << why << text;
    EXPECT_EQ(judge.misses(), "") << text;
    media->say("quit");
}

TEST(TraySound, MicMixFollowsTheApi) {
    SenderWorld world;
    sim::Machine m = qvtest::three_programs();
    // The mic gets a tone of its own, 1100 Hz, so its level can be read apart from the programs'
    // tones in the same track.
    qvtest::use_mic_machine(world, m, qvtest::sim_sine(1100, -18));
    // A capture card whose Streaming PC takes one sound track per feed: the
    // mic goes into the main track, where the mic-mix setting applies.
    auto media = world.paired_media(
        9333, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"card_audio\":0,\"audio_cap\":1}");
    ASSERT_TRUE(media);
    SoundTray t(world, std::string("{\"setup_done\":true,\"quality\":\"720p30\",\"mic\":\"") + qvtest::kSimMicDevice +
                           "\"}\n");
    ASSERT_TRUE(t.ready()) << t.tray->text();
    ASSERT_EQ(t.api("POST", "/api/start", "{\"card\":1}").status, 200);
    ASSERT_TRUE(media->wait_for("connected 1", 40)) << media->text() << world.read("sender.log");
    ASSERT_TRUE(wait_for([&] { return contains(world.read("sender-status.json"), "\"sending\":1"); }, 30000));
    // The API answers for the tray, while this waits until the sender itself reports the setting
    // in its status file. A mark set earlier could still catch the old level.
    auto sender_shows = [&](const std::string& part) {
        return wait_for([&] { return contains(world.read("sender-status.json"), part); }, 30000);
    };
    pause_s(2.0);
    media->say("mark");  // part 1: the mic at its level
    pause_s(2.5);
    auto mix = t.api("POST", "/api/mic-mix", "{\"vol_db\":-12}");
    EXPECT_EQ(mix.status, 200) << mix.body;
    EXPECT_EQ(mix.body, "{\"on\":0,\"muted\":0,\"vol_db\":-12.0}");
    // The part starts once the sender works with the new level, and the sound
    // it made before has had time to pass through.
    EXPECT_TRUE(sender_shows("\"mic_vol_db\":-12.0")) << world.read("sender-status.json");
    pause_s(0.5);
    media->say("mark");  // part 2: 12 dB lower
    pause_s(2.5);
    EXPECT_EQ(t.api("POST", "/api/mic-mix", "{\"muted\":true}").status, 200);
    // Muting must keep the chosen level, so the state shows muted 1 together with the -12.0 set
    // before.
    EXPECT_TRUE(contains(t.api("GET", "/api/state").body, "\"mic_mix\":{\"on\":0,\"muted\":1,\"vol_db\":-12.0}"));
    EXPECT_TRUE(sender_shows("\"mic_muted\":1")) << world.read("sender-status.json");
    pause_s(0.5);
    media->say("mark");  // part 3: muted
    pause_s(2.5);
    media->say("mark");
    t.stop();
    ASSERT_TRUE(media->wait_for("tones-part 1 pid 0x0101 part 3", 30)) << media->text();
    const std::string log = world.read("sender.log");
    const std::string text = media->text() + qvtest::sender_trouble(log);
    auto p1 = qvtest::peer_part(text, "pid 0x0101", 1).db;
    auto p2 = qvtest::peer_part(text, "pid 0x0101", 2).db;
    auto p3 = qvtest::peer_part(text, "pid 0x0101", 3).db;
    ASSERT_FALSE(p1.empty() || p2.empty() || p3.empty()) << text;
    qvtest::PartJudge judge;
    // Compares two parts of the same run, so the mic's absolute level in the mix doesn't matter.
    // If it measures -18 in part 1 and -30 in part 2, the difference is the expected -12.
    judge.near(p2[1100] - p1[1100], -12.0, "part 2 against part 1, mic 1100 Hz", 2.0);
    judge.quiet(p3[1100], "part 3 mic 1100 Hz");
    // The game's tone must not change between the parts, which shows that muting took away the mic
    // and not the whole track.
    judge.near(p3[440] - p1[440], 0.0, "part 3 against part 1, game 440 Hz");
    if (const std::string why = qvtest::unjudged(judge, log); !why.empty()) GTEST_SKIP() << why << text;
    EXPECT_EQ(judge.misses(), "") << text;
    media->say("quit");
}

}  // namespace
