// The sender's own test window on the simulated desktop: captured like any
// other window, and, with the A/V pattern, flashed and beeped through the
// render endpoint's loopback so a calibration run can measure and save the
// offset.
#include <gtest/gtest.h>

#include "platform/system/desktop.h"
#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"
#include "tests/e2e/support/sound_machine.h"

namespace {

using qvtest::SenderWorld;
namespace sim = qvplat::sim;

bool has_test_window() {
    for (auto h : qvplat::top_level_windows()) {
        const auto info = qvplat::window_info(h);
        if (info && info->class_name == "QvSenderTest") return true;
    }
    return false;
}

TEST(SenderTestSources, TestWindowIsCapturedAndClosedAtTheEnd) {
    SenderWorld world(qvtest::machine_with_speakers());
    const auto ts = world.root() / "test.ts";
    std::string out;
    ASSERT_EQ(world.run_sender({"--test-window", "--url", ts.string(), "--codec", "h264", "--w", "640", "--h", "360",
                                "--fps", "30", "--kbps", "2000", "--seconds", "3"},
                               out),
              0)
        << out;
    EXPECT_NE(out.find("capturing window \"Quorvane Sender test window\" (pid "), std::string::npos) << out;
    EXPECT_EQ(out.find("target "), std::string::npos) << out;
    EXPECT_NE(out.find("qv_sender: stopped\n"), std::string::npos) << out;
    EXPECT_FALSE(has_test_window());
    // The painter's white bar spans rows 100..220 of the 720-row window: rows
    // 50..110 here. Row 20 is the tinted background; its tint steps every
    // 16 ms and is near white for 7 of every 256 steps, so of two frames about
    // half a second apart at least one shows it tinted.
    int bar[3] = {0, 0, 0}, bg[3] = {0, 0, 0};
    bool found_bar = false;
    for (int x = 8; x < 640 && !found_bar; x += 16) {
        ASSERT_TRUE(qvtest::pixel_at_time(ts, 1.0, 640, 360, x, 80, bar));
        found_bar = bar[0] > 220 && bar[1] > 220 && bar[2] > 220;
    }
    EXPECT_TRUE(found_bar);
    auto white = [](const int c[3]) { return c[0] > 220 && c[1] > 220 && c[2] > 220; };
    ASSERT_TRUE(qvtest::pixel_at_time(ts, 1.0, 640, 360, 320, 20, bg));
    if (white(bg)) {
        ASSERT_TRUE(qvtest::pixel_at_time(ts, 1.5, 640, 360, 320, 20, bg));
    }
    EXPECT_FALSE(white(bg));
}

TEST(SenderTestSources, CalibrationThroughTheRenderLoopbackSavesTheOffset) {
    SenderWorld world(qvtest::machine_with_speakers());
    const std::vector<std::string> args = {"--test-window", "--calibrate-av", "8", "--fps", "60"};
    std::string out;
    int code = world.run_sender(args, out);
    // A busy machine can delay or miss captures enough to make one run too
    // unsteady, or leave too few flash and beep pairs to tell; refusing then
    // is right, and a second run should get through.
    const std::string unsteady = "calibration NOT saved: too unsteady (spread ";
    const std::string too_few = "pairs (flashes ";
    auto refused = [&] {
        return code == 5 && (out.find(unsteady) != std::string::npos || out.find(too_few) != std::string::npos);
    };
    if (refused()) code = world.run_sender(args, out);
    EXPECT_NE(out.find("A/V result: "), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(world.data() / "av-calibrate.ts"));
    // A machine too busy to capture every flash on time (the sanitizer build
    // always is) must refuse to save rather than save a poor figure.
    if (code == 5) {
        EXPECT_TRUE(refused()) << out;
        EXPECT_FALSE(std::filesystem::exists(world.data() / "av-offset.txt"));
        return;
    }
    EXPECT_NE(out.find("A/V result: sound "), std::string::npos) << out;
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("calibration saved: this PC's sound will be moved "), std::string::npos) << out;
    EXPECT_NE(out.find("qv_sender: stopped\n"), std::string::npos) << out;
    const std::string saved = world.read("av-offset.txt");
    ASSERT_FALSE(saved.empty()) << out;
    EXPECT_EQ(saved.back(), '\n');
    EXPECT_NE(out.find("moved " + saved.substr(0, saved.size() - 1) + " ms earlier"), std::string::npos) << out;
}

// --beep wasapi: the shared float stream on the speakers carries the beeps
// back through their loopback.
TEST(SenderTestSources, WasapiBeepReachesTheLoopback) {
    SenderWorld world(qvtest::machine_with_speakers());
    const auto ts = world.root() / "beep.ts";
    std::string out;
    ASSERT_EQ(world.run_sender({"--test-window", "--av-pattern", "--beep", "wasapi", "--url", ts.string(), "--codec",
                                "h264", "--w", "640", "--h", "360", "--fps", "30", "--kbps", "2000", "--seconds", "4"},
                               out),
              0)
        << out;
    EXPECT_NE(out.find("beep: WASAPI shared, 48000 Hz 2 ch, buffer 20.0 ms, stream latency 10.0 ms\n"),
              std::string::npos)
        << out;
    const auto at = out.find(", beeps ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(std::atoi(out.c_str() + at + 8), 0) << out;
}

}  // namespace
