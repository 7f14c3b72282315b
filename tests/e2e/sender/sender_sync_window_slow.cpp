// The sync window of a running sender: the capture-card sync started with
// --card-sync, and the self sync of a whole-monitor capture that the
// Streaming-PC stand-in asks for and then stops, or that an anti-cheat
// service ends. What the desktop shows, the picture and the sound that reach
// the stand-in, and the lines the sender prints.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "platform/sim/capture_state.h"
#include "platform/sim/content.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

const std::vector<std::string> small = {"--codec", "h264", "--w", "320", "--h", "180", "--fps", "30", "--kbps", "800"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The flash counts of the "card sync: done (N flashes)" lines.
std::vector<int> done_counts(const std::string& out) {
    std::vector<int> n;
    const std::regex done("card sync: done \\(([0-9]+) flashes\\)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), done); it != std::sregex_iterator(); ++it)
        n.push_back(std::stoi((*it)[1]));
    return n;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool wait_count(qvtest::Proc& p, const std::string& part, std::size_t n, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (count_of(p.text(), part) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A number after `key` in the stand-in's line that starts with `head`.
long field_after(const std::string& text, const std::string& head, const std::string& key) {
    const auto line = text.find(head);
    if (line == std::string::npos) return -1;
    const auto at = text.find(key, line);
    if (at == std::string::npos || at > text.find('\n', line)) return -1;
    return std::stol(text.substr(at + key.size()));
}

std::optional<sim::Window> sync_window() {
    for (const auto& w : sim::machine()->windows)
        if (w.cls == "QvCardSync") return w;
    return std::nullopt;
}

// The centre pixel's green of the simulated monitor at a time of the shared line.
int centre_green(std::int64_t time_ms) {
    const auto m = sim::machine();
    const auto& r = m->adapters.at(0).outputs.at(0).rect;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(r.width()) * r.height() * 4);
    if (!sim::render_monitor(*m, 0, 0, time_ms, px.data(), static_cast<std::size_t>(r.width()) * 4)) return -1;
    return px[(static_cast<std::size_t>(r.height() / 2) * r.width() + r.width() / 2) * 4 + 1];
}

TEST(SenderSyncWindow, CardSyncFlashesTheMonitorAndBeepsIntoTheSentSound) {
    SenderWorld world(qvtest::machine_with_speakers());
    const auto script = world.root() / "status.json";
    put(script, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\",\"card_audio\":0}\n");
    const std::string secret = world.pair("STREAMPC", 9301, script);
    ASSERT_EQ(secret.size(), 64u);
    auto media = world.media_peer(9301, secret);
    auto s = world.sender(with({"--to-rx", "--card", "--card-sync", "--audio", "system", "--seconds", "6"}, small));
    ASSERT_TRUE(s->wait_for("card sync: flashing the whole monitor (screen 0, 0 = main) for 20 s (white flash + beep "
                            "about once a second)\n",
                            30))
        << s->text();

    // A topmost popup over the whole monitor, white at a flash and black
    // between, with the pointer hidden over it.
    const auto w = sync_window();
    ASSERT_TRUE(w) << s->text();
    EXPECT_EQ(w->title, "Quorvane sync check");
    EXPECT_EQ(w->rect, (qvplat::ScreenRect{0, 0, 1920, 1080}));
    EXPECT_TRUE(w->tool_window);
    EXPECT_EQ(sim::machine()->windows.front().hwnd, w->hwnd);
    EXPECT_EQ(centre_green(376260), 255);   // 10 ms into a cycle
    EXPECT_EQ(centre_green(376500), 0);
    EXPECT_FALSE(sim::pointer_on_screen(*sim::machine()).visible);

    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    const auto done = done_counts(out);
    ASSERT_EQ(done.size(), 1u) << out;
    EXPECT_GT(done[0], 0) << out;
    EXPECT_NE(out.find("qv_sender: stopped\n"), std::string::npos) << out;
    EXPECT_FALSE(sync_window());

    // The sent sound is the beeps: loud in all, with silent gaps of about
    // 0.94, 1.19 or 1.44 s between them.
    ASSERT_TRUE(media->wait_for("tones 1 pid 0x0101", 20)) << media->text();
    const std::string t = media->text();
    EXPECT_GT(qvtest::peer_summary(t, 1, "0x0101").level, -40.0) << t;
    EXPECT_GE(field_after(t, "tones 1 pid 0x0101", " dropouts "), 2) << t;
    const long longest = field_after(t, "tones 1 pid 0x0101", " longest ");
    EXPECT_GT(longest, 44000) << t;
    EXPECT_LT(longest, 72000) << t;
    // The placeholder picture stays black: the capture card carries the flashes.
    EXPECT_EQ(field_after(t, "bright 1 pid 0x0100", " frames "), 0) << t;
    media->say("quit");
}

TEST(SenderSyncWindow, SelfSyncOfTheCapturedScreenEndsOnAStopOrAnAntiCheatService) {
    SenderWorld world(qvtest::machine_with_speakers());
    const auto script = world.root() / "status.json";
    const std::string base = "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"";
    put(script, base + "}\n");
    const std::string secret = world.pair("STREAMPC", 9302, script);
    ASSERT_EQ(secret.size(), 64u);
    auto media = world.media_peer(9302, secret);
    auto s = world.sender(with({"--to-rx", "--display", "--show-whole-screen", "--audio", "system", "--status-inst",
                                "abcdef12"},
                               small));
    ASSERT_TRUE(s->wait_for("s out ", 30)) << s->text();
    const std::string flashing =
        "self sync check: flashing the captured screen (0, 0 = main) for 20 s (white flash + beep about once a "
        "second)\n";

    // Asked, flashed on the captured monitor for a few seconds, then stopped.
    put(script, base + ",\"card_sync\":{\"id\":7,\"self\":1}}\n");
    ASSERT_TRUE(s->wait_for(flashing, 20)) << s->text();
    const auto w = sync_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "Quorvane sync check");
    EXPECT_EQ(w->rect, (qvplat::ScreenRect{0, 0, 1920, 1080}));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    put(script, base + ",\"card_sync\":{\"id\":7,\"stop\":1}}\n");
    ASSERT_TRUE(s->wait_for("card sync: stopped by the streaming PC\n", 20)) << s->text();
    EXPECT_FALSE(sync_window());

    // Asked again, and ended by an anti-cheat service starting.
    put(script, base + ",\"card_sync\":{\"id\":8,\"self\":1}}\n");
    ASSERT_TRUE(wait_count(*s, flashing, 2, 20)) << s->text();
    ASSERT_EQ(sim::set_service("EasyAntiCheat", qvplat::ServiceState::running), qvplat::Err::ok);
    ASSERT_TRUE(s->wait_for("self sync check: stopped (an anti-cheat service may be running)\n", 20)) << s->text();
    EXPECT_FALSE(sync_window());

    // While it runs, a new request is refused and nothing flashes.
    put(script, base + ",\"card_sync\":{\"id\":9,\"self\":1}}\n");
    ASSERT_TRUE(s->wait_for("self sync check: asked by the streaming PC (id 9): refused, anticheat\n", 20))
        << s->text();
    put(world.data() / "sender-stop-request.txt", "abcdef12\n");
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    EXPECT_EQ(count_of(out, flashing), 2u) << out;
    const auto done = done_counts(out);
    ASSERT_EQ(done.size(), 2u) << out;
    EXPECT_GE(done[0], 2) << out;   // about 4 s of flashing
    EXPECT_FALSE(sync_window());

    // The flashes reached the stand-in in the picture, the beeps in the sound.
    ASSERT_TRUE(media->wait_for("tones 1 pid 0x0101", 20)) << media->text();
    const std::string t = media->text();
    EXPECT_GE(field_after(t, "bright 1 pid 0x0100", " rises "), 2) << t;
    EXPECT_GT(qvtest::peer_summary(t, 1, "0x0101").level, -50.0) << t;
    EXPECT_GE(field_after(t, "tones 1 pid 0x0101", " dropouts "), 2) << t;
    media->say("quit");
}

}  // namespace
