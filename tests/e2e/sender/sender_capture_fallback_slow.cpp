// Whole-monitor capture through Windows Graphics Capture that the machine
// refuses, or that delivers no pictures, falls back to desktop duplication
// and the pictures still reach the Streaming-PC stand-in; a test window that
// cannot open ends the start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

#include "platform/sim/capture_state.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

// A counter picture over the whole first monitor, so the monitor's picture
// carries readable frame numbers.
sim::Machine counter_screen() {
    sim::Machine m = SenderWorld::default_machine();
    sim::Window w;
    w.hwnd = 0x30001;
    w.pid = 7001;
    w.title = "Counter";
    w.cls = "CounterClass";
    w.rect = m.adapters.at(0).outputs.at(0).rect;
    w.content.kind = "counter";
    w.content.fps = 60;
    m.windows.insert(m.windows.begin(), w);
    m.foreground = w.hwnd;
    return m;
}

struct FallbackCase {
    const char* name;
    void (*fault)(sim::CaptureFaults&);
    int seconds;
    std::vector<std::string> lines;   // in this order
    std::vector<std::string> absent;
    int port;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class CaptureFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(CaptureFallback, DuplicationTakesOverAndPicturesArrive) {
    const FallbackCase& c = GetParam();
    SenderWorld world(counter_screen());
    sim::CaptureFaults faults = sim::capture_faults();
    c.fault(faults);
    ASSERT_EQ(sim::set_capture_faults(faults), qvplat::Err::ok);
    auto media = world.paired_media(c.port, "{\"t\":\"status\",\"feed\":\"receiving\",\"live\":\"no\"}");
    ASSERT_TRUE(media);
    std::string out;
    ASSERT_EQ(world.run_sender({"--to-rx", "--display", "--display-api", "wgc", "--show-whole-screen", "--seconds",
                                std::to_string(c.seconds), "--codec", "h264", "--w", "640", "--h", "360", "--fps",
                                "30", "--kbps", "2000"},
                               out, 60 + c.seconds),
              0)
        << out;
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
        const std::size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found + line.size();
    }
    for (const std::string& line : c.absent) EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;

    // Only a captured picture carries frame numbers (the slate and black frames do not).
    ASSERT_TRUE(media->wait_for("summary 1 pid 0x0100", 20)) << media->text();
    const auto v = qvtest::peer_summary(media->text(), 1, "0x0100");
    // A busy machine may send a picture twice, so only ask that they moved on.
    EXPECT_GE(v.counters, 20) << media->text();
    EXPECT_GT(v.last, v.first) << media->text();
    media->say("quit");
}

const char* const dxgi_line = "display capture: DXGI duplication\n";
const char* const wgc_line = "display capture: Windows Graphics Capture (monitor), 30 a second\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, CaptureFallback,
    ::testing::Values(
        FallbackCase{"ItemRefused", [](sim::CaptureFaults& f) { f.item_error = 0x80004005u; }, 4,
                     {"monitor capture unavailable 0x80004005: using DXGI duplication\n", dxgi_line},
                     {wgc_line},
                     9252},
        FallbackCase{"MonitorCaptureUnsupported", [](sim::CaptureFaults& f) { f.monitor_unsupported = true; }, 4,
                     {dxgi_line},
                     {wgc_line, "monitor capture unavailable"},
                     9253},
        // The session starts but never delivers: three failed re-arms over
        // at least 10 s, then duplication.
        FallbackCase{"NoPictures", [](sim::CaptureFaults& f) { f.stalled = true; }, 17,
                     {wgc_line, "capture not running: WGC delivered no first picture\n", dxgi_line},
                     {"monitor capture unavailable"},
                     9254}),
    [](const ::testing::TestParamInfo<FallbackCase>& i) { return std::string(i.param.name); });

TEST(SenderTestWindow, WindowThatCannotOpenIsNotFound) {
    SenderWorld world;
    std::string out;
    EXPECT_EQ(world.run_sender({"--test-window", "--url", (world.root() / "x.ts").string(), "--seconds", "2"}, out,
                               60, {{"QV_FAULTS", "desktop.window.create"}}),
              4)
        << out;
    EXPECT_NE(out.find("window not found\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("capturing window"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(world.root() / "x.ts"));
}

}  // namespace
