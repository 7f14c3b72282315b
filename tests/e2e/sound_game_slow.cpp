// Which sound reaches the stream when the sender captures a game window in
// game-sound mode: the game's own tone on the main track, and neither the
// music nor the chat program that play on the same speakers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

// Serves as the endpoint's id and as the endpoint of each session, so the three tones share one
// device and only the owning process tells them apart.
constexpr const char* kSpeakers = "{0.0.0.00000000}.{5c0f0d1e-2b3a-4c5d-8e9f-0a1b2c3d4e5f}";

// The shared parent is none of the three pids used here, so no program in the test is a child of
// another one.
sim::Process process(std::uint32_t pid, const std::string& path) {
    sim::Process p;
    p.pid = pid;
    p.parent = 5000100;
    p.path = path;
    return p;
}

// Each program plays equally loud, so a tone missing from the stream cannot be put down to a
// quieter source.
sim::AudioSession session(std::uint32_t pid, double hz) {
    sim::AudioSession a;
    a.pid = pid;
    a.endpoint = kSpeakers;
    a.sound.kind = "sine";
    a.sound.hz = hz;
    a.sound.dbfs = -12;
    return a;
}

// A game (440 Hz), a music program (660 Hz) and a chat program (880 Hz).
sim::Machine three_programs() {
    sim::Machine m = SenderWorld::default_machine();
    m.processes.push_back(process(7001, "C:\\Games\\Demo\\Game.exe"));
    m.processes.push_back(process(7002, "C:\\Music\\Spotify.exe"));
    m.processes.push_back(process(7003, "C:\\Chat\\Chat.exe"));
    sim::Window w;
    w.hwnd = 0x30001;
    w.pid = 7001;
    w.title = "Demo Game";
    w.cls = "UnityWndClass";
    w.rect = {0, 0, 1280, 720};
    w.content.kind = "counter";
    w.content.fps = 60;
    // Pid 7001 ties this window to Game.exe and to the 440 Hz session.
    m.windows.insert(m.windows.begin(), w);
    m.foreground = w.hwnd;
    sim::Endpoint speakers;
    speakers.id = kSpeakers;
    speakers.name = "Speakers (Simulated Audio)";
    speakers.is_default = true;
    // Assigned rather than appended, here and for the sessions: whatever the default machine plays
    // is dropped, and the three tones are the only sound.
    m.render = {speakers};
    m.sessions = {session(7001, 440), session(7002, 660), session(7003, 880)};
    return m;
}

// "<hz>:<dBFS>" of the stand-in's "tones" line for a stream.
std::map<int, double> tones(const std::string& text, const char* pid) {
    std::map<int, double> db;
    const std::string head = std::string("tones 1 pid ") + pid + " ";
    const auto at = text.find(head);
    if (at == std::string::npos) return db;
    // Without a line end yet, find() gives npos, the length becomes huge and substr() stops at the
    // end of the text.
    std::istringstream line(text.substr(at + head.size(), text.find('\n', at) - at - head.size()));
    std::string word;
    while (line >> word) {
        const auto colon = word.find(':');
        // For "440:-12.1", stoi stops at the colon and gives the key 440, and the rest gives
        // -12.1. Words in quotes or without a colon are passed over.
        if (colon != std::string::npos && word[0] != '"') db[std::stoi(word)] = std::stod(word.substr(colon + 1));
    }
    return db;
}

TEST(SoundGame, MainTrackCarriesOnlyTheGame) {
    SenderWorld world(three_programs());
    const auto script = world.root() / "status.json";
    std::ofstream(script) << "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}\n";
    const std::string secret = world.pair("STREAMPC", 9231, script);
    ASSERT_EQ(secret.size(), 64u);
    auto media = world.media_peer(9231, secret);
    std::string out;
    ASSERT_EQ(world.run_sender({"--to-rx", "--seconds", "4", "--exe", "Game.exe", "--codec", "h264", "--w", "640", "--h",
                                "360", "--fps", "30", "--kbps", "2000", "--audio", "game", "--no-auto-level"},
                               out),
              0)
        << out;
    ASSERT_TRUE(media->wait_for("tones 1 pid 0x0101", 20)) << media->text();
    auto db = tones(media->text(), "0x0101");
    // A tone the line does not list is created here as 0.0, which fails all three checks: 0 lies
    // outside -13.5 to -10.5 and is not below -50. So the music and chat tones must be reported,
    // and reported as quiet.
    EXPECT_NEAR(db[440], -12.0, 1.5) << media->text() << out;
    EXPECT_LT(db[660], -50.0) << media->text();
    EXPECT_LT(db[880], -50.0) << media->text();
    media->say("quit");
}

}  // namespace
