// quorvane-demo-stream: the streaming part of scripts/demo. On a copy of the
// demo machine it pairs the sender with the Streaming-PC stand-in by its code,
// streams the demo game window for a few seconds, closes and reopens the game
// meanwhile, and prints what the stand-in received, saving two received
// pictures as PNG (one of the game, one of the Be-right-back slate).
//
//   quorvane-demo-stream MACHINE.json OUT-FOLDER
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"

namespace {

namespace sim = qvplat::sim;

// Splits the text into lines and prints each one indented, unless it begins with one of the skip
// prefixes. The rfind from position 0 matches only at the line's start, so "[hb]" further along a
// line does not hide it.
void show(const std::string& text, const std::vector<std::string>& skip) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        bool keep = true;
        for (const auto& s : skip) keep = keep && line.rfind(s, 0) != 0;
        if (keep) std::printf("  %s\n", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvane-demo-stream MACHINE.json OUT-FOLDER\n");
        return 2;
    }
    // Line buffering lets each step show as it happens, even when stdout is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::ifstream f(argv[1]);
    const sim::Machine m = sim::machine_from_json(nlohmann::json::parse(f));
    const std::filesystem::path out_dir = argv[2];
    qvtest::SenderWorld world(m);
    const auto script = world.root() / "status.json";
    // The unnamed stream closes at the end of this statement, so the status file is complete
    // before pair is given its path.
    std::ofstream(script) << "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"yes\",\"service\":\"YouTube\"}\n";
    const int port = 9030;
    std::printf("Pairing the sender with the stand-in STUDIO-PC by its six-digit code (quorvane --pair CODE --rx ...)\n");
    const std::string secret = world.pair("STUDIO-PC", port, script);
    if (secret.empty()) {
        std::fprintf(stderr, "pairing failed\n");
        return 1;
    }
    auto media = world.media_peer(port, secret);
    // The sender gets a run time of its own in --seconds, since nothing below tells it to stop;
    // wait_exit only waits for it.
    const std::vector<std::string> args = {"--to-rx", "--exe",   "SkyforgeRally.exe", "--codec", "h264", "--w",
                                           "1920",    "--h",     "1080",              "--fps",   "60",   "--kbps",
                                           "8000",    "--brb-after", "1",             "--seconds", "9"};
    std::printf("\n$ quorvane");
    for (const auto& a : args) std::printf(" %s", a.c_str());
    std::printf("\n");
    auto sender = world.sender(args);
    const auto game_png = out_dir / "received-game.png", slate_png = out_dir / "received-slate.png";
    // Without this output line the close and reopen are skipped, but both sides' output is still
    // printed below.
    if (sender->wait_for("s out ", 20)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        media->say("png " + game_png.string());
        // The game has to stay open until its picture is saved, or the picture could show the
        // slate instead.
        media->wait_for("saved " + game_png.string(), 5);
        std::printf("(the demo closes the game: quorvane-sim process-end 5000200)\n");
        sim::end_process(5000200);
        if (sender->wait_for("Be Right Back screen + silence", 10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            media->say("png " + slate_png.string());
            media->wait_for("saved " + slate_png.string(), 5);
        }
        std::printf("(the demo starts the game again as process 5000201)\n");
        // m is the machine as loaded, so it still holds the ended process to copy from.
        // MACHINE.json must therefore contain process 5000200 and window 131080. The copies get
        // new ids, and the window's pid has to name the new process.
        sim::Process p = *m.process(5000200);
        p.pid = 5000201;
        sim::start_process(p);
        sim::Window w = *m.window(131080);
        w.hwnd = 131082;
        w.pid = 5000201;
        sim::add_window(w);
    }
    const int code = sender->wait_exit(40);
    std::printf("\nWhat the sender printed (exit code %d):\n", code);
    show(sender->text(), {"[hb]"});
    const std::string printed = sender->text();
    std::size_t stalls = 0;
    // Stepping one past each hit keeps find from returning it again: in "stall 1 stall 2" the hits
    // are at 0 and 8, giving 2.
    for (std::size_t at = 0; (at = printed.find("stall ", at)) != std::string::npos; ++at) ++stalls;
    std::printf("Stall lines (frames skipped to keep time): %zu\n", stalls);
    media->wait_for("summary 1 pid 0x0101", 15);
    media->say("quit");
    media->wait_exit(10);
    std::printf("\nWhat the stand-in received over SRT (decrypted with the pairing's key):\n");
    show(media->text(), {"listening"});
    std::printf("\nReceived pictures saved as %s and %s\n", game_png.c_str(), slate_png.c_str());
    // Any nonzero sender code becomes 1, which keeps 2 for wrong usage.
    return code == 0 ? 0 : 1;
}
