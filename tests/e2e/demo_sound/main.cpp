// quorvane-demo-sound: the keep-off part of scripts/demo. A game, a music
// program and a chat program play tones on the simulated speakers; the tray
// (quorvane --no-tray) keeps the music program off a whole-screen stream,
// and the Streaming-PC stand-in shows what each sound track carried before
// and after the choice. It exits 1 unless what it shows is what a person
// should see: every tone heard before, the music alone gone after.
//
//   quorvane-demo-sound
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"
#include "tests/e2e/tray_support.h"

namespace {

constexpr int kGameHz = 440;
constexpr int kMusicHz = 660;
constexpr int kChatHz = 880;
constexpr double kHeardDb = -20.0;   // the -12 dBFS tones, arrived whole
constexpr double kGoneDb = -60.0;    // a tone kept off the stream

// Both words mean the music is kept off; "armed_held" is what the state says
// while a game's window is in front and holds the keep-off monitor.
bool kept_off(const std::string& state) { return state == "armed" || state == "armed_held"; }

void call(const std::filesystem::path& data, const std::string& method, const std::string& path,
          const std::string& body) {
    std::printf("$ %s %s %s\n", method.c_str(), path.c_str(), body.c_str());
    const auto a = qvtest::tray_api(data, method, path, body);
    std::printf("  %d %s\n", a.status, a.body.c_str());
}

std::string exclude_state(const std::filesystem::path& data) {
    const std::string s = qvtest::tray_api(data, "GET", "/api/state").body;
    const auto at = s.find("\"exclude\":{");
    if (at == std::string::npos) return "?";
    const auto w = s.find("\"state\":\"", at);
    return s.substr(w + 9, s.find('"', w + 9) - w - 9);
}

const char* who(int hz) {
    return hz == kGameHz ? "game" : hz == kMusicHz ? "music" : hz == kChatHz ? "chat" : "other";
}

// Prints one part's levels and says, on stderr, each tone that is not as it
// should be; true when all are.
bool levels(const std::string& text, int part, const char* title, bool music_heard) {
    const auto p = qvtest::peer_part(text, "pid 0x0101", part);
    std::printf("  %s:", title);
    for (const auto& [hz, level] : p.db) std::printf("  %s %d Hz %.1f dB", who(hz), hz, level);
    std::printf("  (dropouts %ld)\n", p.dropouts);
    bool ok = true;
    for (const int hz : {kGameHz, kMusicHz, kChatHz}) {
        const auto at = p.db.find(hz);
        const bool heard_wanted = hz != kMusicHz || music_heard;
        if (at == p.db.end()) {
            std::fprintf(stderr, "%s: the stand-in reported no %s tone\n", title, who(hz));
            ok = false;
        } else if (heard_wanted && at->second < kHeardDb) {
            std::fprintf(stderr, "%s: the %s tone arrived at %.1f dB, under %.0f dB\n", title, who(hz), at->second,
                         kHeardDb);
            ok = false;
        } else if (!heard_wanted && at->second > kGoneDb) {
            std::fprintf(stderr, "%s: the %s tone is still heard at %.1f dB, over %.0f dB\n", title, who(hz),
                         at->second, kGoneDb);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    qvtest::SenderWorld world(qvtest::three_programs());
    auto media = world.paired_media(9035, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"audio_cap\":4}");
    if (!media) {
        std::fprintf(stderr, "pairing failed\n");
        return 1;
    }
    std::filesystem::create_directories(world.data());
    qvtest::put(world.data() / "play-prefs.json", "{\"setup_done\":true,\"quality\":\"720p30\"}\n");
    std::printf("(game 440 Hz, music program 660 Hz, chat program 880 Hz on the speakers)\n$ quorvane --no-tray\n");
    auto tray = world.sender({"--no-tray"}, {{"QV_SIM_SESSION", "1"}});
    const auto data = world.data();
    if (!qvtest::wait_for([&] { return !qvtest::tray_token(data).empty(); })) {
        std::fprintf(stderr, "the tray's server did not start\n%s", tray->text().c_str());
        return 1;
    }
    call(data, "GET", "/api/exclude-apps", "");
    call(data, "POST", "/api/start", "{\"whole\":1}");
    const bool connected = media->wait_for("connected 1", 30);
    if (!connected) std::fprintf(stderr, "the stand-in got no stream\n");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    media->say("mark");  // part 0: nothing kept off
    call(data, "POST", "/api/exclude-apps", "{\"exe\":\"Spotify.exe\",\"mode\":\"hide\"}");
    const bool armed = qvtest::wait_for([&] { return kept_off(exclude_state(data)); }, 20000);
    const std::string state = exclude_state(data);
    std::printf("keep-off state: %s%s\n", state.c_str(),
                state == "armed_held" ? " (kept off; the game's window is in front)" : "");
    if (!armed) std::fprintf(stderr, "the keep-off state never said the music is kept off\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    media->say("mark");  // part 2: the music program kept off
    std::this_thread::sleep_for(std::chrono::seconds(3));
    media->say("mark");
    call(data, "POST", "/api/stop", "{\"op\":\"demo-sound\"}");
    media->wait_for("tones-part 1 pid 0x0101 part 2", 20);
    const std::string text = media->text();
    std::printf("What the stand-in heard on the main sound track:\n");
    const bool before = levels(text, 0, "before", true);
    const bool after = levels(text, 2, "music kept off", false);
    if (!before || !after) std::fprintf(stderr, "%s", qvtest::sender_trouble(world.read("sender.log")).c_str());
    media->say("quit");
    media->wait_exit(10);
    return connected && armed && before && after ? 0 : 1;
}
