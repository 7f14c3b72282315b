// The sender capturing a game window of the simulated machine: the counter
// values and the game's sound that reach the Streaming-PC stand-in, the
// window closing (its last picture held, then the slate) and coming back
// with a new process, and an anti-cheat
// service starting while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

const std::vector<std::string> args640 = {"--exe", "Game.exe", "--codec", "h264", "--w",     "640", "--h",
                                           "360",  "--fps",    "30",       "--kbps", "2000"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

sim::Process game_process(std::uint32_t pid) {
    sim::Process p;
    p.pid = pid;
    p.parent = 5000100;
    p.path = "C:\\Games\\Demo\\Game.exe";
    return p;
}

sim::Window game_window(std::uint64_t hwnd, std::uint32_t pid) {
    sim::Window w;
    w.hwnd = hwnd;
    w.pid = pid;
    w.title = "Demo Game";
    w.cls = "UnityWndClass";
    w.rect = {0, 0, 1280, 720};
    w.content.kind = "counter";
    w.content.fps = 60;
    w.content.seed = 3;
    return w;
}

sim::Machine game_machine() {
    sim::Machine m = SenderWorld::default_machine();
    m.processes.push_back(game_process(7001));
    m.windows.insert(m.windows.begin(), game_window(0x30001, 7001));
    m.foreground = 0x30001;
    const sim::Endpoint speakers = qvtest::sim_speakers();
    m.render = {speakers};
    sim::AudioSession a;
    a.pid = 7001;
    a.endpoint = speakers.id;
    a.sound.kind = "sine";
    a.sound.hz = 660;
    a.sound.dbfs = -12;
    m.sessions.push_back(a);
    return m;
}

// The slate comes in from black and leaves through black before the picture
// fades back in, each over 0.15 s: between the last whole picture and the
// first whole slate, and between the last whole slate and the first whole
// picture again, lie fading frames. A cut would put them one frame apart.
// The fades follow the frames' time stamps, which is what a viewer sees, so
// a busy machine cannot stretch them; frames it skips only widen the gaps.
// While the hold runs the last picture goes out again; only the slate's fade
// in from black (under five frames at 30 fps) lies between it and the slate.
// Without a kept picture the whole hold would be black.
void expect_hold_kept(const std::vector<qvtest::FrameLuma>& f, int picture, int slate) {
    std::size_t in = 0;
    while (in < f.size() && std::abs(f[in].mean - slate) > 2) ++in;
    ASSERT_LT(in, f.size());
    std::size_t before = in;
    while (before > 0 && f[before].mean < picture - 3) --before;
    int black = 0;
    for (std::size_t i = before; i < in; ++i) black += f[i].mean <= 8 ? 1 : 0;
    EXPECT_LE(black, 6) << "black frames before the slate at " << f[in].at;
}

// Waits until the sender has printed `n` of its once-a-second lines after
// the first `after` line.
bool wait_seconds_after(qvtest::Proc& s, const std::string& after, int n, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const std::string text = s.text();
        auto at = text.find(after);
        int seen = 0;
        if (at != std::string::npos)
            for (at = text.find("s out ", at + after.size()); at != std::string::npos; at = text.find("s out ", at + 1))
                ++seen;
        if (seen >= n) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string lumas_text(const std::vector<qvtest::FrameLuma>& f) {
    std::string t;
    for (const auto& x : f) t += std::to_string(x.at) + " " + std::to_string(x.mean) + "\n";
    return t;
}

void expect_fades(const std::vector<qvtest::FrameLuma>& f) {
    SCOPED_TRACE(lumas_text(f));
    ASSERT_GT(f.size(), 60u);
    std::vector<int> first;   // the picture's brightness in the first second
    for (const auto& x : f)
        if (x.at > 0.3 && x.at < 1.0) first.push_back(x.mean);
    ASSERT_FALSE(first.empty());
    std::sort(first.begin(), first.end());
    const int picture = first[first.size() / 2];
    std::vector<int> dark;   // the slate's, the darker frames past the black ones
    for (const auto& x : f)
        if (x.mean > 8 && x.mean < picture / 2) dark.push_back(x.mean);
    ASSERT_FALSE(dark.empty());
    std::sort(dark.begin(), dark.end());
    const int slate = dark[dark.size() / 2];
    ASSERT_GT(picture - slate, 30);
    expect_hold_kept(f, picture, slate);
    auto is_picture = [&](int m) { return m >= picture - 3; };
    auto is_slate = [&](int m) { return std::abs(m - slate) <= 2; };
    std::size_t in = 0;
    while (in < f.size() && !is_slate(f[in].mean)) ++in;
    ASSERT_LT(in, f.size());
    std::size_t before = in;
    while (before > 0 && !is_picture(f[before].mean)) --before;
    EXPECT_GE(f[in].at - f[before].at, 0.1) << "slate cut in at " << f[in].at;
    // The picture that comes back shows the counter further on, whose digits
    // shift the brightness a little: it is taken from the run's last half second.
    std::vector<int> last;
    for (const auto& x : f)
        if (x.at > f.back().at - 0.5) last.push_back(x.mean);
    std::sort(last.begin(), last.end());
    const int back = last[last.size() / 2];
    ASSERT_GT(back - slate, 30);
    auto is_back = [&](int m) { return m >= back - 3; };
    std::size_t out = f.size() - 1;
    while (out > in && !is_slate(f[out].mean)) --out;
    std::size_t after = out;
    while (after + 1 < f.size() && !is_back(f[after].mean)) ++after;
    ASSERT_TRUE(is_back(f[after].mean)) << "no whole picture after the slate";
    EXPECT_GE(f[after].at - f[out].at, 0.1) << "picture cut back at " << f[after].at;
}

TEST(SenderCapture, GameWindowArrivesWithRisingCountersAndTheGameSound) {
    SenderWorld world(game_machine());
    auto media = world.paired_media(9201, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}");
    ASSERT_TRUE(media);
    std::string out;
    ASSERT_EQ(world.run_sender(with({"--to-rx", "--seconds", "4"}, args640), out), 0) << out;
    EXPECT_NE(out.find("capturing window \"Demo Game\" (pid 7001)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sending h264 640x360@30 2000 kbps (h264_nvenc) + AAC to srt://127.0.0.1:9201\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("target "), std::string::npos) << out;   // never lost
    EXPECT_NE(out.find("        auto-level: game level "), std::string::npos) << out;
    // The game's sound is buffered ahead of the mix, so some second shows a ring above 0.
    long ring = 0;
    for (auto at = out.find(", ring "); at != std::string::npos; at = out.find(", ring ", at + 1))
        ring = std::max(ring, std::atol(out.c_str() + at + 7));
    EXPECT_GT(ring, 0) << out;
    ASSERT_TRUE(media->wait_for("summary 1 pid 0x0101", 20)) << media->text();
    const auto v = qvtest::peer_summary(media->text(), 1, "0x0100");
    EXPECT_GT(v.frames, 0) << media->text();   // 4 s at 30 fps, far fewer when the machine is busy
    EXPECT_GE(v.counters, v.frames * 9 / 10) << media->text();
    // A turn without a new capture sends the held picture again, so equal
    // neighbours can occur; the window's own 60 fps counter moved about 4 s.
    EXPECT_GT(v.last, v.first + 150) << media->text();
    // The game's 660 Hz tone, told by the stand-in's band levels: its rough
    // whole-stream estimate ("summary ... tone") also counts the near-silent
    // start before the game's capture delivers, which a busy machine lengthens.
    const auto db = qvtest::tone_levels(media->text(), "pid 0x0101");
    ASSERT_TRUE(db.count(440) && db.count(660) && db.count(880)) << media->text();
    EXPECT_GT(db.at(660), db.at(440) + 40) << media->text() << out;
    EXPECT_GT(db.at(660), db.at(880) + 40) << media->text() << out;
    EXPECT_NEAR(qvtest::peer_summary(media->text(), 1, "0x0101").level, -15.0, 1.5);
    media->say("quit");
}

TEST(SenderCapture, ClosedGameHoldsThenSlateThenReattachesToTheNewProcess) {
    SenderWorld world(game_machine());
    const auto ts = world.root() / "game.ts";
    // The run ends on a stop request once the picture has been back for two
    // of the sender's seconds, however long a busy machine took to get there.
    auto s = world.sender(
        with({"--url", ts.string(), "--brb-after", "1", "--seconds", "120", "--status-inst", "c105ed01"}, args640));
    ASSERT_TRUE(s->wait_for("s out ", 20)) << s->text();
    ASSERT_TRUE(wait_seconds_after(*s, "s out ", 1, 30)) << s->text();   // a second of the game first
    ASSERT_EQ(sim::end_process(7001), qvplat::Err::ok);
    ASSERT_TRUE(s->wait_for("sending the Be Right Back screen + silence\n", 30)) << s->text();
    ASSERT_TRUE(wait_seconds_after(*s, "sending the Be Right Back screen + silence\n", 1, 30)) << s->text();
    ASSERT_EQ(sim::start_process(game_process(7002)), qvplat::Err::ok);
    ASSERT_EQ(sim::add_window(game_window(0x30002, 7002)), qvplat::Err::ok);
    ASSERT_TRUE(s->wait_for(" s: Be Right Back screen off\n", 30)) << s->text();
    ASSERT_TRUE(wait_seconds_after(*s, " s: Be Right Back screen off\n", 2, 30)) << s->text();
    std::ofstream(world.data() / "sender-stop-request.txt") << "c105ed01\n";
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    const auto hold = out.find("target closed: holding the last picture for 1 s\n");
    const auto brb = out.find("target closed for 1 s: sending the Be Right Back screen + silence\n");
    const auto back =
        out.find("target is back: same program (Game.exe) and window class, pid 7002: re-attaching capture\n");
    const auto off = out.find("target back after ");
    ASSERT_NE(hold, std::string::npos) << out;
    ASSERT_NE(brb, std::string::npos) << out;
    ASSERT_NE(back, std::string::npos) << out;
    ASSERT_NE(off, std::string::npos) << out;
    EXPECT_LT(hold, brb);
    EXPECT_LT(brb, back);
    EXPECT_LT(back, off);
    EXPECT_NE(out.find(" s: Be Right Back screen off\n", off), std::string::npos) << out;
    EXPECT_NE(out.find("BRB closed  audio"), std::string::npos) << out;
    const std::string probe = qvtest::probe_streams(ts);
    EXPECT_NE(probe.find("h264,640,360,"), std::string::npos) << probe;
    // The game's own sound before it closed.
    double hz = 0, db = 0;
    ASSERT_TRUE(qvtest::sound_of(ts, 0.5, 0.9, hz, db));
    EXPECT_NEAR(hz, 660, 5);
    EXPECT_NEAR(db, -15.0, 1.5);
    // Skipped frames widen a fade; the sender's stall lines say which turns were late.
    SCOPED_TRACE(qvtest::sender_trouble(out));
    expect_fades(qvtest::frame_lumas(ts));
}

TEST(SenderCapture, AntiCheatStartingStopsWindowCapture) {
    SenderWorld world(game_machine());
    const auto ts = world.root() / "ac.ts";
    auto s = world.sender(with({"--url", ts.string(), "--brb-after", "1", "--seconds", "6"}, args640));
    ASSERT_TRUE(s->wait_for("s out ", 20)) << s->text();
    ASSERT_EQ(sim::set_service("EasyAntiCheat", qvplat::ServiceState::running), qvplat::Err::ok);
    ASSERT_EQ(s->wait_exit(30), 0) << s->text();
    const std::string out = s->text();
    const auto stopped = out.find("window capture stopped: an anti-cheat service is running (or can't be checked)\n");
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_NE(out.find("target anti-cheat: holding the last picture for 1 s\n", stopped), std::string::npos) << out;
    EXPECT_NE(out.find("target anti-cheat for 1 s: sending the Be Right Back screen + silence\n", stopped),
              std::string::npos)
        << out;
}

TEST(SenderCapture, WholeScreenHoldsWhileNoGameIsInFrontUnlessAlwaysShown) {
    for (const bool always : {false, true}) {
        SCOPED_TRACE(always);
        SenderWorld world;   // nothing in front
        const auto ts = world.root() / "screen.ts";
        std::vector<std::string> args = {"--display", "--url", ts.string(), "--seconds", "3", "--codec", "h264",
                                         "--w", "640", "--h", "360", "--fps", "30", "--kbps", "2000"};
        if (always) args.push_back("--show-whole-screen");
        std::string out;
        ASSERT_EQ(world.run_sender(args, out), 0) << out;
        EXPECT_NE(out.find(std::string("Display mode: the whole main monitor, ") +
                           (always ? "always shown" : "shown only while a game is in front") +
                           ". No game window or process is looked up.\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("monitor: \\\\.\\DISPLAY1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("display capture: DXGI duplication"), std::string::npos) << out;
        const bool held = out.find("target not a game in front: holding the last picture for 8 s\n") != std::string::npos;
        EXPECT_EQ(held, !always) << out;
        EXPECT_EQ(out.find("Be Right Back screen + silence"), std::string::npos) << out;   // 8 s are not over
        const std::string probe = qvtest::probe_streams(ts);
        EXPECT_NE(probe.find("h264,640,360,"), std::string::npos) << probe;
    }
}

TEST(SenderCapture, MissingGameOrAntiCheatAtStart) {
    struct Case {
        const char* name;
        int change;   // 1 anti-cheat service, 2 minimised game, 3 an old system
        std::vector<std::string> args;
        int code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no such process", 0, {"--exe", "Other.exe"}, 4, "process Other.exe not running\n"},
        {"no such window", 0, {"--window", "Nothing Here"}, 4, "window not found\n"},
        {"anti-cheat", 1, {"--exe", "Game.exe"}, 2,
         "Window capture is unavailable while anti-cheat is running (or can't be checked). Use Whole screen or "
         "capture card.\n"},
        {"minimised", 2, {"--exe", "Game.exe"}, 10, "the window can't be captured (minimised)\n"},
        {"old system", 3, {"--exe", "Game.exe"}, 13, ""},
        {"no such monitor", 0, {"--display", "--monitor", "7"}, 4, "monitor 7 not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine m = game_machine();
        if (c.change == 2) m.windows.front().minimised = true;
        if (c.change == 3) m.os_build = 17763;
        if (c.change == 1) {
            sim::Service svc;
            svc.name = "BEService";
            svc.state = qvplat::ServiceState::running;
            m.services.push_back(svc);
        }
        SenderWorld world(m);
        std::string out;
        EXPECT_EQ(world.run_sender(with(c.args, {"--url", (world.root() / "x.ts").string(), "--seconds", "1"}), out),
                  c.code)
            << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

}  // namespace
