// Capture of the simulated desktop while another process changes it (the
// quorvane-sim tool): window capture follows the window's counter, keeps
// delivering through a resize and raises Closed when the window goes;
// duplication notices protected content, a lost output and refused
// duplications set from outside.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/capture_notes.h"
#include "capture/dxgi_capture.h"
#include "capture/monitor_numbering.h"
#include "capture/wgc_capture.h"
#include "platform/process/process.h"
#include "tests/capture/support/capture_env.h"

namespace {

using qvtest::kGameHwnd;

// Runs quorvane-sim with the arguments; its exit code.
std::uint32_t sim_tool(std::vector<std::string> args) {
    qvplat::SpawnOptions o;
    o.argv = {std::string(QV_BIN_DIR) + "/quorvane-sim"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    qvplat::Spawned s;
    if (qvplat::spawn(o, s) != qvplat::Err::ok) return 255;
    s.process.wait(-1);
    return s.process.exit_code();
}

class CaptureLive : public qvtest::CaptureEnv {};

TEST_F(CaptureLive, WindowCaptureFollowsChangesMadeByAnotherProcess) {
    qvcap::capture_settings().mode = 0;
    auto cap = qvcap::start_window_capture(kGameHwnd, device, latest, counter, false);
    ASSERT_TRUE(cap);
    ASSERT_TRUE(eventually([&] { return shown_counter().has_value(); }));
    const auto first = *shown_counter();
    ASSERT_TRUE(eventually([&] {
        auto n = shown_counter();
        return n && *n >= first + 3;
    })) << "the counter read from captured pictures goes up";

    ASSERT_EQ(sim_tool({"move-window", std::to_string(kGameHwnd), "0", "0", "480", "270"}), 0u);
    ASSERT_TRUE(eventually([&] {
        qvplat::gpu::DeviceLockGuard lock(device->multithread());
        return latest.write.width == 480u;
    }));
    const auto after_resize = *shown_counter();
    ASSERT_TRUE(eventually([&] {
        auto n = shown_counter();
        return n && *n > after_resize;
    })) << "frames keep coming at the new size";

    ASSERT_EQ(sim_tool({"close-window", std::to_string(kGameHwnd)}), 0u);
    ASSERT_TRUE(eventually([&] { return cap->closed(); }));
    EXPECT_STREQ(qvcap::window_capture_state(kGameHwnd, cap.get()), "closed");
    EXPECT_EQ(cap->watch(false, qvcap::qpc_seconds(), 1), 2);
}

TEST_F(CaptureLive, DuplicationNoticesOutsideChanges) {
    qvcap::capture_settings().mode = 0;
    auto out = qvcap::find_dxgi_output(0);
    ASSERT_TRUE(out);
    qvplat::sim::Pointer p;
    p.x = 600;
    p.y = 300;
    p.shape = qvplat::sim::arrow_shape();
    ASSERT_EQ(qvplat::sim::set_pointer(p), qvplat::Err::ok);
    qvcap::DxgiCapture rec;
    testing::internal::CaptureStdout();
    qvcap::dup_pause_set(rec, false);
    ASSERT_TRUE(qvcap::start_dxgi_capture(rec, *out, *device, latest, counter, false));
    ASSERT_TRUE(eventually([&] { return latest.frame_count.load() >= 3; }));
    {
        // The game window sits at the monitor's top-left.
        qvplat::gpu::DeviceLockGuard lock(device->multithread());
        auto& t = latest.write.texture;
        EXPECT_TRUE(qvplat::sim::decode_counter(t->slice(0), 320, 180, t->row_pitch(), qvplat::sim::PixelLayout::bgra));
    }

    ASSERT_EQ(sim_tool({"monitor", "0", "protected"}), 0u);
    ASSERT_TRUE(eventually([&] { return rec.protected_content.load() == 1; }));
    ASSERT_EQ(sim_tool({"monitor", "0", "unprotected"}), 0u);
    ASSERT_TRUE(eventually([&] { return rec.protected_content.load() == 0; }));

    // Refused twice after a lost output: lost while refused, then back.
    ASSERT_EQ(sim_tool({"capture-fault", "dup_refuse", "2"}), 0u);
    ASSERT_EQ(sim_tool({"capture-fault", "access_lost", "1"}), 0u);
    ASSERT_TRUE(eventually([&] { return rec.lost.load() == 1; }));
    const auto before = latest.frame_count.load();
    ASSERT_TRUE(eventually([&] { return rec.lost.load() == 0 && latest.frame_count.load() > before; }));

    // No game in front: the note, and the picture stays.
    ASSERT_EQ(sim_tool({"foreground", "0"}), 0u);
    ASSERT_TRUE(eventually([&] { return latest.note.load() != nullptr; }));
    EXPECT_STREQ(latest.note.load(), "not a game in front");
    rec.stop = 1;
    rec.thread.join();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("display capture: DXGI duplication\n"), std::string::npos);
    EXPECT_NE(said.find("dxgi: refresh=60/1 mode=640x360\n"), std::string::npos);
    EXPECT_NE(said.find("display capture unavailable (0x887A0004): retrying every 0.5 s\n"), std::string::npos);
}

}  // namespace
