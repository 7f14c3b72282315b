// The sound tools as the tray runs them: the sender role with one tool
// option, answering from the simulated machine's sessions on standard output.
#include <gtest/gtest.h>

#include "platform/audio/sound_capture.h"
#include "platform/process/kernel_objects.h"
#include "platform/sim/control.h"
#include "tests/app/support/child.h"
#include "tests/support/env_guard.h"

namespace {

namespace sim = qvplat::sim;
// The speakers are the default device and carry the game, a Spotify session and the system sounds.
// The second endpoint gets no name in the document, so --list-audio shows it as "?".
constexpr const char* kA = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
constexpr const char* kB = "{0.0.0.00000000}.{7a2b3c4d-0a1b-4c5d-8e9f-a0b1c2d3e4f6}";

// Runs the real program as a child process and returns its exit code and both outputs. The
// argument list is taken by value, so putting the program's path in front leaves the caller's list
// unchanged, which the tests that loop over argument lists rely on when they name args[0] in a
// failure.
qvtest::ChildResult sender(const qvtest::Sandbox& box, std::vector<std::string> args,
                           const std::map<std::string, std::optional<std::string>>& env = {}) {
    args.insert(args.begin(), qvtest::bin("quorvane"));
    return qvtest::run_child(box, args, env);
}

class SoundToolProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox's variables are set in this process as well as in the children, because one
        // test creates a named event here that the tool has to find from its own process.
        for (const auto& [k, v] : box_.env()) env_.set(k, v);
        sim::Json doc = sim::to_json(sim::basic_machine());
        // The second Spotify process is a child of the first. With --with-pid the two share one
        // entry: "pid" is the parent, 5000003, and "pids" holds both.
        doc["processes"] = sim::Json::array({{{"pid", 5000001}, {"parent", 4}, {"path", "C:\\Games\\Game.exe"}},
                                             {{"pid", 5000003}, {"parent", 4}, {"path", "C:\\Music\\Spotify.exe"}},
                                             {{"pid", 5000004}, {"parent", 5000003}, {"path", "C:\\Music\\Spotify.exe"}}});
        // A low tone, so the 10 ms meters always see its crest.
        auto tone = [](double hz, double dbfs) { return sim::Json{{"kind", "sine"}, {"hz", hz}, {"dbfs", dbfs}}; };
        // The game's tone of -7.9588 dBFS has a crest of 0.4, and the session volume of 0.5 halves
        // it to the 0.2000 the tools print. Sessions without a state count as active, and those
        // without a volume stand at 100%.
        doc["audio"] = {
            {"render", sim::Json::array({{{"id", kA}, {"name", "Speakers"}, {"default", true}}, {{"id", kB}}})},
            {"sessions", sim::Json::array({{{"pid", 5000001}, {"endpoint", kA}, {"sound", tone(100, -7.958800173)}, {"volume", 0.5}},
                                           {{"pid", 5000003}, {"endpoint", kA}, {"state", "inactive"}, {"sound", {{"kind", "silence"}}}},
                                           {{"pid", 5000004}, {"endpoint", kB}, {"sound", {{"kind", "silence"}}}},
                                           {{"pid", 0}, {"endpoint", kA}, {"identifier", "#"}, {"sound", {{"kind", "silence"}}}}})}};
        // The tools read the machine from this file, so it has to be written before a child
        // starts. The document is also kept in doc_ so that a test can change it and write it
        // again.
        ASSERT_EQ(sim::write_machine_document(box_.root() / "sim", doc), qvplat::Err::ok);
        doc_ = doc;
    }
    qvtest::Sandbox box_;
    sim::Json doc_;
    qvtest::EnvGuard env_;
};

TEST_F(SoundToolProcess, ListsAndDump) {
    auto r = sender(box_, {"--list-apps", "--with-pid"});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    // The inactive Spotify session is still listed, with a peak of zero, while the system sounds
    // session with process id 0 gets no entry here.
    EXPECT_EQ(r.out, "[{\"exe\":\"Game.exe\",\"peak\":0.2000,\"pid\":5000001,\"pids\":[5000001]},"
                     "{\"exe\":\"Spotify.exe\",\"peak\":0.0000,\"pid\":5000003,\"pids\":[5000003,5000004]}]\n");
    r = sender(box_, {"--list-audio"});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    const std::string pass =
        "device 0 [DEFAULT]: Speakers\n"
        "   pid 5000001  ACTIVE   peak 0.2000  Game.exe\n"
        "   pid 5000003  inactive peak 0.0000  Spotify.exe\n"
        "   pid      0  ACTIVE   peak 0.0000  (system sounds)\n"
        "device 1: ?\n"
        "   pid 5000004  ACTIVE   peak 0.0000  Spotify.exe\n";
    EXPECT_EQ(r.out, "=== pass 1 ===\n" + pass + "=== pass 2 ===\n" + pass);
}

TEST_F(SoundToolProcess, LocalLevelsAndTheRunningSender) {
    auto r = sender(box_, {"--local-levels", "Spotify.exe"});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    // A peak of 0.2 is 20 * log10(0.2) = -13.98 dB, shown as -14.0. Spotify is silent, so leaving
    // it out changes nothing in other_db, and its own level reads -120.0.
    EXPECT_EQ(r.out, "{\"all_db\":-14.0,\"other_db\":-14.0,\"music_db\":-120.0,\"music_open\":1,\"all_ok\":1,\"virt_mixer\":0}\n");
    qvplat::KernelHandle stop;
    // The handle stays open until the test ends, so the named event exists during the second run.
    // The tool then answers with the paused member alone and still exits with 0.
    ASSERT_EQ(qvplat::create_event("Local\\QuorvaneSenderStop", true, false, stop), qvplat::Err::ok);
    r = sender(box_, {"--local-levels", "Spotify.exe"});
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out, "{\"paused\":\"sending\"}\n");
}

TEST_F(SoundToolProcess, AppVolumeReachesOtherProcesses) {
    auto r = sender(box_, {"--app-volume", "game", "2"});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    // "game" finds Game.exe without its extension and in another case. At full volume the tone's
    // crest of 0.4 comes through whole.
    EXPECT_EQ(r.out, "Game.exe pid 5000001: mixer volume 50% -> 100% (ok), peak now 0.4000\n");
    // The next tool, another process, hears the new volume.
    r = sender(box_, {"--list-apps"});
    // rfind with position 0 tests the start of the text alone. Without --with-pid the entry closes
    // right after the peak.
    EXPECT_EQ(r.out.rfind("[{\"exe\":\"Game.exe\",\"peak\":0.4000}", 0), 0u) << r.out;
    r = sender(box_, {"--app-volume", "game", "1"});
    EXPECT_NE(r.out.find("  note: the mixer was already at 100%"), std::string::npos) << r.out;
    r = sender(box_, {"--app-volume", "obs", "1"});
    EXPECT_EQ(r.exit_code, 4u);
    EXPECT_EQ(r.out, "no audio session found for 'obs' (is it running and has it played a sound yet?)\n");
}

// The headset's session manager cannot be had: each tool passes over that
// one device and answers from the others.
TEST_F(SoundToolProcess, BrokenEndpointIsPassedOver) {
    // Index 1 is the headset, the second entry of the render list written in SetUp. The file must
    // be written again for the children to see the change.
    doc_["audio"]["render"][1]["fail"] = {{"session_manager", true}};
    ASSERT_EQ(sim::write_machine_document(box_.root() / "sim", doc_), qvplat::Err::ok);
    const std::string pass =
        "device 0 [DEFAULT]: Speakers\n"
        "   pid 5000001  ACTIVE   peak 0.2000  Game.exe\n"
        "   pid 5000003  inactive peak 0.0000  Spotify.exe\n"
        "   pid      0  ACTIVE   peak 0.0000  (system sounds)\n"
        "device 1: ?\n";
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // Against the unbroken machine, process 5000004 is gone from Spotify's pids and from the
    // headset's list. The levels stay the same, because the headset carried silence.
    const std::vector<Case> cases = {
        {{"--list-apps", "--with-pid"},
         "[{\"exe\":\"Game.exe\",\"peak\":0.2000,\"pid\":5000001,\"pids\":[5000001]},"
         "{\"exe\":\"Spotify.exe\",\"peak\":0.0000,\"pid\":5000003,\"pids\":[5000003]}]\n"},
        {{"--list-audio"}, "=== pass 1 ===\n" + pass + "=== pass 2 ===\n" + pass},
        {{"--local-levels", "Spotify.exe"},
         "{\"all_db\":-14.0,\"other_db\":-14.0,\"music_db\":-120.0,\"music_open\":1,\"all_ok\":1,\"virt_mixer\":0}\n"},
        // Only the speakers' Spotify session is set; the headset's is not reached.
        {{"--app-volume", "spotify", "1"},
         "Spotify.exe pid 5000003: mixer volume 100% -> 100% (ok), peak now 0.0000\n"
         "  note: the mixer was already at 100% - a quiet level comes from the game's own volume setting\n"},
    };
    for (const Case& c : cases) {
        const auto r = sender(box_, c.args);
        EXPECT_EQ(r.exit_code, 0u) << c.args[0] << r.err;
        EXPECT_EQ(r.out, c.want) << c.args[0];
    }
}

// No playback device can be listed at all: exit code 3 and nothing on
// standard output, for every tool.
TEST_F(SoundToolProcess, DevicesThatCannotBeListedEndWithThree) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--list-apps"}, {"--list-audio"}, {"--local-levels", "-"}, {"--app-volume", "game", "1"}}) {
        // The fault is passed in the child's environment alone, so it does not touch this process
        // or later runs.
        const auto r = sender(box_, args, {{"QV_FAULTS", "audio.enumerator.fail"}});
        EXPECT_EQ(r.exit_code, 3u) << args[0] << r.err;
        EXPECT_EQ(r.out, "") << args[0];
    }
}

}  // namespace
