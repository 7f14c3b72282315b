// The one-shot sound tools: their answers from gathered sessions, byte for
// byte, and the volume fix changing what the machine plays.
#include <gtest/gtest.h>

#include "audio/sound_tools.h"
#include "platform/audio/sound_capture.h"
#include "platform/fault.h"
#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"

namespace {

using namespace qvaudio;
namespace sim = qvplat::sim;

// Two layers of the sound tools are covered. The formatting functions get hand-built endpoints and
// sessions, so their text can be compared exactly. The later tests write a machine document, run
// the printing tools with standard output captured, and check the exit code together with the
// text. In these tests 0 means the tool did its work, 3 that the sound service could not be
// reached and 4 that no session matched. The volume tool changes the machine, so its place among
// the other steps matters.
std::string ident(const std::string& path) {
    return "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}|" + path + "%b{00000000-0000-0000-0000-000000000000}";
}

// An empty path leaves the identifier empty too, which stands for a session whose program is
// unknown; "#" as the path makes a system sounds session.
ToolSession sess(std::uint32_t pid, const std::string& path, double peak, const std::string& state = "active") {
    ToolSession s;
    s.pid = pid;
    s.identifier = path.empty() ? "" : ident(path);
    s.peak = peak;
    s.state = state;
    return s;
}

// Sessions merge by program name without regard to case and across devices, so pids 11, 12 and 13
// become one entry under the first spelling seen. The entry takes the highest peak and that
// session's pid: 12 and 13 tie at 0.3, and the earlier one wins. The system sounds, the tool's own
// pid, the expired session and the one without an identifier are left out.
TEST(SoundTools, AppListMergesByProgram) {
    ToolEndpoint a{"A", "Speakers", true, true, {}};
    ToolEndpoint b{"B", "Headset", false, true, {}};
    a.sessions = {sess(11, "C:\\Music\\Spotify.exe", 0.1), sess(20, "C:\\Games\\Game.exe", 0.05),
                  sess(0, "#", 0.9), sess(99, "C:\\Tools\\Quorvane.exe", 0.2),  // 99 is the tool itself
                  sess(30, "C:\\Old\\Gone.exe", 0.5, "expired"), sess(31, "", 0.5)};
    b.sessions = {sess(12, "C:\\music\\SPOTIFY.EXE", 0.3), sess(13, "C:\\Music\\Spotify.exe", 0.3)};
    EXPECT_EQ(format_sound_apps({a, b}, 99, true),
              "[{\"exe\":\"Spotify.exe\",\"peak\":0.3000,\"pid\":12,\"pids\":[11,12,13]},"
              "{\"exe\":\"Game.exe\",\"peak\":0.0500,\"pid\":20,\"pids\":[20]}]\n");
    EXPECT_EQ(format_sound_apps({a, b}, 99, false),
              "[{\"exe\":\"Spotify.exe\",\"peak\":0.3000},{\"exe\":\"Game.exe\",\"peak\":0.0500}]\n");
    EXPECT_EQ(format_sound_apps({}, 99, false), "[]\n");
}

TEST(SoundTools, AppListCapsPidsAndEscapesNames) {
    ToolEndpoint a{"A", "Speakers", true, true, {}};
    // Nine pids go in and the expected list stops at 108, so the cap is eight.
    for (std::uint32_t p = 1; p <= 9; ++p) a.sessions.push_back(sess(100 + p, "C:\\x\\Chrome.exe", 0.0));
    // The quote has to be escaped and the control character disappears from the name.
    a.sessions.push_back(sess(200, "C:\\x\\a\"b\x01.exe", 0.0));
    a.sessions.push_back(sess(201, "C:/x/back\\slash.exe", 0.0));
    // The fourth field is false here, and the sessions of such an endpoint stay out of the list
    // even though one is given.
    ToolEndpoint broken{"B", "", false, false, {sess(300, "C:\\x\\Hidden.exe", 0.4)}};
    EXPECT_EQ(format_sound_apps({a, broken}, 1, true),
              "[{\"exe\":\"Chrome.exe\",\"peak\":0.0000,\"pid\":101,\"pids\":[101,102,103,104,105,106,107,108]},"
              "{\"exe\":\"a\\\"b.exe\",\"peak\":0.0000,\"pid\":200,\"pids\":[200]},"
              "{\"exe\":\"slash.exe\",\"peak\":0.0000,\"pid\":201,\"pids\":[201]}]\n");
}

// Unlike the app list, the dump keeps expired sessions and system sounds.
TEST(SoundTools, AudioDumpListsEverything) {
    ToolEndpoint a{"A", "Speakers", true, true, {}};
    a.sessions = {sess(5000001, "C:\\Games\\Game.exe", 0.25), sess(0, "#", 0.0, "inactive"),
                  sess(77, "", 0.1, "expired")};
    // Applies to pid 77: without a meter its peak of 0.1 is ignored and -1.0000 is shown. Its
    // missing program name becomes "?", as does the empty device name below.
    a.sessions.back().has_meter = false;
    ToolEndpoint b{"B", "", false, true, {}};
    EXPECT_EQ(format_audio_pass({a, b}, 2),
              "=== pass 2 ===\n"
              "device 0 [DEFAULT]: Speakers\n"
              "   pid 5000001  ACTIVE   peak 0.2500  Game.exe\n"
              "   pid      0  inactive peak 0.0000  (system sounds)\n"
              "   pid     77  expired  peak -1.0000  ?\n"
              "device 1: ?\n");
}

TEST(SoundTools, LocalLevels) {
    auto sample = [](double master, double game, double music, bool music_on_default) {
        LevelSample s;
        s.master_ok = true;
        s.master = master;
        ToolEndpoint a{"A", "Speakers", true, true, {sess(1, "C:\\G\\Game.exe", game), sess(2, "C:\\Q\\Quorvane.exe", 0.9)}};
        ToolEndpoint b{"B", "Cable", false, true, {}};
        (music_on_default ? a : b).sessions.push_back(sess(3, "C:\\M\\Spotify.exe", music));
        s.endpoints = {a, b};
        return s;
    };
    struct Case {
        const char* name;
        std::vector<LevelSample> samples;
        std::string music, want;
    };
    // A sample left as constructed, without a master reading or endpoints; this is the case that
    // expects all_ok to be 0.
    LevelSample none;
    std::vector<Case> cases = {
        {"no music", {sample(0.5, 0.25, 0.1, true), sample(0.4, 0.2, 0.1, true)}, "",
         "{\"all_db\":-6.0,\"other_db\":-12.0,\"music_db\":-120.0,\"music_open\":0,\"all_ok\":1,\"virt_mixer\":0}\n"},
        {"music on the default", {sample(0.1, 0.25, 0.05, true)}, "spotify.exe",
         "{\"all_db\":-12.0,\"other_db\":-12.0,\"music_db\":-26.0,\"music_open\":1,\"all_ok\":1,\"virt_mixer\":0}\n"},
        {"nothing readable", {none}, "Spotify.exe",
         "{\"all_db\":-120.0,\"other_db\":-120.0,\"music_db\":-120.0,\"music_open\":0,\"all_ok\":0,\"virt_mixer\":0}\n"},
    };
    // Music on another device and a program on three devices: a virtual mixer.
    LevelSample v = sample(0.1, 0.1, 0.1, false);
    ToolEndpoint c{"C", "Virtual", false, true, {sess(4, "C:\\V\\Mixer.exe", 0.0)}};
    // The mixer is silent on its three devices, so it raises the virt_mixer flag without changing
    // a level. The music on the Cable device is still found, at -20.0.
    v.endpoints[0].sessions.push_back(sess(4, "C:\\V\\Mixer.exe", 0.0));
    v.endpoints[1].sessions.push_back(sess(4, "C:\\V\\Mixer.exe", 0.0));
    v.endpoints.push_back(c);
    cases.push_back({"virtual mixer", {v}, "Spotify.exe",
                     "{\"all_db\":-20.0,\"other_db\":-20.0,\"music_db\":-20.0,\"music_open\":1,\"all_ok\":1,\"virt_mixer\":1}\n"});
    for (const Case& c2 : cases) EXPECT_EQ(format_local_levels(c2.samples, c2.music), c2.want) << c2.name;
}

TEST(SoundTools, VolumeArgument) {
    // Values above 0 and up to 1 pass through; the others, NaN included, become full volume. Zero
    // therefore means full volume here, not silence.
    for (auto [in, want] : std::vector<std::pair<double, double>>{{0.5, 0.5}, {1.0, 1.0}, {0.0, 1.0}, {2.0, 1.0},
                                                                  {-1.0, 1.0}, {std::nan(""), 1.0}})
        EXPECT_EQ(tool_volume(in), want) << in;
}

// "GAME" matches part of a name without regard to case, so MyGame.exe and Game.exe are both
// handled. The pid 0 session is skipped although its name matches.
TEST(SoundTools, VolumePassLinesAndResult) {
    ToolEndpoint a{"A", "Speakers", true, true, {}};
    a.sessions = {sess(5, "C:\\G\\MyGame.exe", 0.1), sess(6, "C:\\G\\Game.exe", 0.2), sess(7, "C:\\G\\Chat.exe", 0.3),
                  sess(0, "C:\\G\\Game.exe", 0.3)};
    a.sessions[0].volume = 0.5;
    a.sessions[0].muted = true;
    // Without a volume control the session does not count as a match, so asking for "chat" ends
    // with 4.
    a.sessions[2].has_volume = false;
    VolumeOps ops;
    // The set fails for pid 6, whose line says FAILED, yet the pass still returns 0 because a
    // session was found.
    ops.set_volume = [](std::uint32_t pid, double) { return pid != 6; };
    ops.set_mute = [](std::uint32_t, bool) { return true; };
    // Doubling the peak proves that the printed "peak now" comes from the second reading. Pid 6
    // keeps its old volume, as its set failed.
    ops.reread = [](std::uint32_t pid, const ToolSession& b) {
        ToolSession t = b;
        t.volume = pid == 6 ? b.volume : 1.0;
        t.muted = false;
        t.peak = b.peak * 2;
        return t;
    };
    std::string out;
    EXPECT_EQ(app_volume_pass({a}, "GAME", 1.0, ops, out), 0);
    EXPECT_EQ(out,
              "MyGame.exe pid 5: mixer volume 50% MUTED -> 100% (ok), peak now 0.2000\n"
              "Game.exe pid 6: mixer volume 100% -> 100% (FAILED), peak now 0.4000\n"
              "  note: the mixer was already at 100% - a quiet level comes from the game's own volume setting\n");
    // Emptied so that the second pass is compared on its own.
    out.clear();
    EXPECT_EQ(app_volume_pass({a}, "chat", 1.0, ops, out), 4);
    EXPECT_EQ(out, "no audio session found for 'chat' (is it running and has it played a sound yet?)\n");
}

// The fix changes the session on the machine, so every other process hears it.
TEST(SoundTools, AppVolumeChangesTheMachine) {
    sim::TempMachine machine;
    sim::Json doc = sim::to_json(sim::basic_machine());
    const char* ep = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
    doc["processes"] = sim::Json::array({{{"pid", 5000001}, {"parent", 4}, {"path", "C:\\Games\\Game.exe"}}});
    doc["audio"] = {{"render", sim::Json::array({{{"id", ep}, {"name", "Speakers"}, {"default", true}}})},
                    {"sessions", sim::Json::array({{{"pid", 5000001}, {"endpoint", ep}, {"volume", 0.25},
                                                    {"muted", true}, {"sound", {{"kind", "sine"}, {"hz", 440}, {"dbfs", -6}}}}})}};
    ASSERT_EQ(sim::write_machine_document(machine.folder(), doc), qvplat::Err::ok);
    testing::internal::CaptureStdout();
    // The 0.0 is turned into full volume, as the expected line's 100% shows.
    EXPECT_EQ(set_app_volume("game", 0.0), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 is a test for a prefix; the digits of the peak after
    // "0." are left open.
    EXPECT_EQ(out.rfind("Game.exe pid 5000001: mixer volume 25% MUTED -> 100% (ok), peak now 0.", 0), 0u) << out;
    // Read back through the platform's own session list rather than the tool, so the change is
    // shown to be on the machine.
    std::vector<qvplat::SoundSession> now;
    ASSERT_EQ(qvplat::sound_sessions(now), qvplat::hr_ok);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].volume, 1.0);
    EXPECT_FALSE(now[0].muted);
    // A -6 dBFS sine peaks at about 0.501 at full volume, so this also shows that the earlier 0.25
    // volume and the mute no longer apply.
    EXPECT_NEAR(now[0].peak, 0.5, 0.01);
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_app_volume("spotify", 1.0), 4);
    // The text is fetched just to end the capture; the exit code is what counts here.
    testing::internal::GetCapturedStdout();
}

// One game session on the speakers, at half volume with a tone whose 10 ms
// peak is 0.2; flag names an interface it lacks or a call of it that fails.
void write_game_machine(const sim::TempMachine& machine, const std::string& flag) {
    sim::Json doc = sim::to_json(sim::basic_machine());
    const char* ep = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
    doc["processes"] = sim::Json::array({{{"pid", 5000001}, {"parent", 4}, {"path", "C:\\Games\\Game.exe"}}});
    // -7.9588 dBFS is an amplitude of 0.4, and half volume makes it 0.2. At 100 Hz one full cycle
    // fits in 10 ms, so the peak is reached in such a window. After the fix to full volume the
    // expected peak is 0.4.
    sim::Json session = {{"pid", 5000001}, {"endpoint", ep}, {"volume", 0.5},
                         {"sound", {{"kind", "sine"}, {"hz", 100}, {"dbfs", -7.958800173}}}};
    if (!flag.empty()) session[flag] = true;
    doc["audio"] = {{"render", sim::Json::array({{{"id", ep}, {"name", "Speakers"}, {"default", true}}})},
                    {"sessions", sim::Json::array({session})}};
    ASSERT_EQ(sim::write_machine_document(machine.folder(), doc), qvplat::Err::ok);
}

// all_db is fixed at -14.0, which is 0.2 in decibels; just the level of the other programs differs
// between the cases.
std::string levels_line(const char* other) {
    return std::string("{\"all_db\":-14.0,\"other_db\":") + other +
           ",\"music_db\":-120.0,\"music_open\":0,\"all_ok\":1,\"virt_mixer\":0}\n";
}

const char* const kNoGame = "no audio session found for 'game' (is it running and has it played a sound yet?)\n";

// What a session offers decides what each tool makes of it: no meter reads
// as peak 0 / -1.0 and leaves the levels; no volume control is not counted;
// a failed volume read shows -1.0 (-100%); a failed set is FAILED but
// counted; no extended control hides the session from every tool.
TEST(SoundTools, SessionInterfacesThroughTheTools) {
    struct Case {
        std::string flag, apps, dump, volume;
        int volume_rc;
        const char* other_db;
    };
    const std::string game = "[{\"exe\":\"Game.exe\",\"peak\":0.2000,\"pid\":5000001,\"pids\":[5000001]}]\n";
    const std::string line = "   pid 5000001  ACTIVE   peak 0.2000  Game.exe\n";
    const std::string fixed = "Game.exe pid 5000001: mixer volume 50% -> 100% (ok), peak now 0.4000\n";
    // The peak in the volume column tells whether a set took effect. When the volume cannot be
    // read, the set still works and the peak doubles to 0.4000; when the set fails, it stays at
    // 0.2000 beside the unchanged 50%.
    const std::vector<Case> cases = {
        {"", game, line, fixed, 0, "-14.0"},
        {"no_meter", "[{\"exe\":\"Game.exe\",\"peak\":0.0000,\"pid\":5000001,\"pids\":[5000001]}]\n",
         "   pid 5000001  ACTIVE   peak -1.0000  Game.exe\n",
         "Game.exe pid 5000001: mixer volume 50% -> 100% (ok), peak now -1.0000\n", 0, "-120.0"},
        {"no_volume", game, line, kNoGame, 4, "-14.0"},
        {"no_control2", "[]\n", "", kNoGame, 4, "-120.0"},
        {"volume_read_fails", game, line, "Game.exe pid 5000001: mixer volume -100% -> -100% (ok), peak now 0.4000\n", 0,
         "-14.0"},
        {"volume_set_fails", game, line, "Game.exe pid 5000001: mixer volume 50% -> 50% (FAILED), peak now 0.2000\n", 0,
         "-14.0"},
    };
    for (const Case& c : cases) {
        // A new machine for each case, since the last step of a case raises the session's volume
        // and would spoil the next one's readings.
        sim::TempMachine machine;
        write_game_machine(machine, c.flag);
        testing::internal::CaptureStdout();
        EXPECT_EQ(print_sound_apps(true), 0) << c.flag;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.apps) << c.flag;
        std::vector<ToolEndpoint> eps;
        // The dump is checked through gathering and formatting one pass, not through the printing
        // tool.
        gather_sound_endpoints(eps);
        EXPECT_EQ(format_audio_pass(eps, 1), "=== pass 1 ===\ndevice 0 [DEFAULT]: Speakers\n" + c.dump) << c.flag;
        testing::internal::CaptureStdout();
        EXPECT_EQ(local_levels(""), 0) << c.flag;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), levels_line(c.other_db)) << c.flag;
        // Last: the fix changes the machine.
        testing::internal::CaptureStdout();
        EXPECT_EQ(set_app_volume("game", 1.0), c.volume_rc) << c.flag;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.volume) << c.flag;
    }
}

// No enumerator: exit 3 and nothing printed. An enumerator whose device
// collection cannot be enumerated: no devices, so empty answers and levels
// from the master meter alone.
TEST(SoundTools, EnumeratorAndCollectionFailures) {
    struct Case {
        const char* point;
        const char* tool;
        // The tools take different arguments, so the lambdas below bind them and give each the
        // same shape.
        std::function<int()> run;
        int rc;
        std::string out;
    };
    auto apps = [] { return print_sound_apps(false); };
    // Prints two passes, which is why the empty machine still yields two headings.
    auto dump = [] { return print_audio_sessions(); };
    auto levels = [] { return local_levels(""); };
    auto volume = [] { return set_app_volume("game", 1.0); };
    const std::vector<Case> cases = {
        {"audio.enumerator.fail", "apps", apps, 3, ""},
        {"audio.enumerator.fail", "dump", dump, 3, ""},
        {"audio.enumerator.fail", "levels", levels, 3, ""},
        {"audio.enumerator.fail", "volume", volume, 3, ""},
        {"audio.endpoints.fail", "apps", apps, 0, "[]\n"},
        {"audio.endpoints.fail", "dump", dump, 0, "=== pass 1 ===\n=== pass 2 ===\n"},
        {"audio.endpoints.fail", "levels", levels, 0, levels_line("-120.0")},
        {"audio.endpoints.fail", "volume", volume, 4, kNoGame},
    };
    sim::TempMachine machine;
    // One machine serves the whole table: under these faults the volume tool never reaches the
    // session, so it changes nothing.
    write_game_machine(machine, "");
    for (const Case& c : cases) {
        // Set before the run and cleared after it, or the fault would carry over into the next
        // case and the tests that follow. The checks between are EXPECTs, so a mismatch does not
        // skip the clearing.
        qvplat::fault::set(c.point);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.run(), c.rc) << c.point << " " << c.tool;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.point << " " << c.tool;
        qvplat::fault::clear(c.point);
    }
}

}  // namespace
