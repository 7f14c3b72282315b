// quorvane-demo-tray: the tray part of scripts/demo with the real sender. On a
// copy of the demo machine it pairs the sender with the Streaming-PC stand-in,
// starts the tray (quorvane --no-tray), and through the tray's local API
// starts a synthetic sender, shows it alive and streaming, and stops it.
//
//   quorvane-demo-tray MACHINE.json
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/tray_support.h"

namespace {

// The "frames N" count of the stand-in's first line that begins with head (0
// when there is none).
long frames_of(const std::string& text, const std::string& head) {
    const auto at = text.find(head);
    if (at == std::string::npos) return 0;
    const auto f = text.find(" frames ", at);
    if (f == std::string::npos || f > text.find('\n', at)) return 0;
    return std::strtol(text.c_str() + f + 8, nullptr, 10);
}

std::string sender_state(const std::filesystem::path& data) {
    const std::string body = qvtest::tray_api(data, "GET", "/api/state").body;
    const auto at = body.find("\"sender_state\":\"");
    return at == std::string::npos ? "?" : body.substr(at + 16, body.find('"', at + 16) - at - 16);
}

void call(const std::filesystem::path& data, const std::string& method, const std::string& path,
          const std::string& body) {
    std::printf("$ %s %s %s\n", method.c_str(), path.c_str(), body.c_str());
    const auto a = qvtest::tray_api(data, method, path, body);
    std::printf("  %d %s\n", a.status, a.body.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvane-demo-tray MACHINE.json\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::ifstream f(argv[1]);
    qvtest::SenderWorld world(qvplat::sim::machine_from_json(nlohmann::json::parse(f)));
    const auto script = world.root() / "status.json";
    std::ofstream(script) << "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}\n";
    const int port = 9031;
    const std::string secret = world.pair("STUDIO-PC", port, script);
    if (secret.empty()) {
        std::fprintf(stderr, "pairing failed\n");
        return 1;
    }
    auto media = world.media_peer(port, secret);
    std::printf("(paired with the stand-in STUDIO-PC)\n$ quorvane --no-tray\n");
    auto tray = world.sender({"--no-tray"}, {{"QV_SIM_SESSION", "1"}});
    const auto data = world.data();
    if (!qvtest::wait_for([&] { return !qvtest::tray_token(data).empty(); })) {
        std::fprintf(stderr, "the tray's server did not start\n%s", tray->text().c_str());
        return 1;
    }
    call(data, "POST", "/api/start", "{\"synthetic\":1}");
    const bool connected = media->wait_for("connected 1", 30);
    const bool alive = qvtest::wait_for([&] { return sender_state(data) == "alive"; }, 20000);
    // Two seconds of stream for the stand-in to show.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("sender_state: %s; the stand-in %s\n", sender_state(data).c_str(),
                connected ? "receives the stream" : "got no stream");
    call(data, "POST", "/api/stop", "{\"op\":\"demo-real\"}");
    const bool gone = qvtest::wait_for([&] { return sender_state(data) == "gone"; }, 20000);
    // It stays gone: the tray does not start it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const bool stays = sender_state(data) == "gone";
    std::printf("sender_state: %s (not started again)\n", sender_state(data).c_str());
    media->wait_for("summary 1 pid 0x0100", 15);
    media->say("quit");
    media->wait_exit(10);
    std::printf("What the stand-in received:\n");
    const std::string t = media->text();
    for (std::size_t at = t.find("summary 1"); at != std::string::npos; at = t.find("summary 1", at + 1))
        std::printf("  %s\n", t.substr(at, t.find('\n', at) - at).c_str());
    std::printf("sender.log (its last lines):\n");
    const std::string log = world.read("sender.log");
    for (const char* key : {"sending ", "stop requested", "qv_sender: stopped"}) {
        const auto at = log.find(key);
        if (at != std::string::npos) std::printf("  %s\n", log.substr(at, log.find('\n', at) - at).c_str());
    }
    const bool pictures = frames_of(t, "summary 1 pid 0x0100") > 0;
    const bool sound = frames_of(t, "summary 1 pid 0x0101") > 0;
    if (!connected) std::fprintf(stderr, "the stand-in got no stream\n");
    if (!alive || !gone || !stays) std::fprintf(stderr, "the sender was not alive, then gone for good\n");
    if (!pictures || !sound) std::fprintf(stderr, "the stand-in received no %s\n", pictures ? "sound" : "pictures");
    return connected && alive && gone && stays && pictures && sound ? 0 : 1;
}
