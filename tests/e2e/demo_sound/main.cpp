// quorvane-demo-sound: the keep-off part of scripts/demo. A game, a music
// program and a chat program play tones on the simulated speakers; the tray
// (quorvane --no-tray) keeps the music program off a whole-screen stream,
// and the Streaming-PC stand-in shows what each sound track carried before
// and after the choice.
//
//   quorvane-demo-sound
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"
#include "tests/e2e/tray_support.h"

namespace {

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

void levels(const std::string& text, int part, const char* title) {
    const auto db = qvtest::peer_part(text, "pid 0x0101", part).db;
    std::printf("  %s:", title);
    for (const auto& [hz, level] : db) {
        const char* who = hz == 440 ? "game" : hz == 660 ? "music" : hz == 880 ? "chat" : "other";
        std::printf("  %s %d Hz %.1f dB", who, hz, level);
    }
    std::printf("\n");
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
    std::this_thread::sleep_for(std::chrono::seconds(4));
    media->say("mark");  // part 0: nothing kept off
    call(data, "POST", "/api/exclude-apps", "{\"exe\":\"Spotify.exe\",\"mode\":\"hide\"}");
    const bool armed = qvtest::wait_for([&] { return exclude_state(data) == "armed"; }, 20000);
    std::printf("keep-off state: %s\n", exclude_state(data).c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    media->say("mark");  // part 2: the music program kept off
    std::this_thread::sleep_for(std::chrono::seconds(3));
    media->say("mark");
    call(data, "POST", "/api/stop", "{\"op\":\"demo-sound\"}");
    media->wait_for("tones-part 1 pid 0x0101 part 2", 20);
    const std::string text = media->text();
    std::printf("What the stand-in heard on the main sound track:\n");
    levels(text, 0, "before");
    levels(text, 2, "music kept off");
    media->say("quit");
    media->wait_exit(10);
    return connected && armed ? 0 : 1;
}
