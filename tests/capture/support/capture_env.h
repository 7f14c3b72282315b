/*
 * Gives capture tests a small simulated machine, a GPU device and capture settings with known
 * values. SetUp() installs the machine before it creates the device, so that the device belongs to
 * the simulation. The settings are shared state, so they are reset both before and after each
 * test. A test lets capture fill the Latest record, waits with eventually() and reads the picture
 * back as a number through shown_counter().
 */
#pragma once
// A simulated desktop with a counter window, a device with its lock on, a
// Latest record and capture settings put back after each test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "capture/capture_settings.h"
#include "capture/latest.h"
#include "platform/gpu/device.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/content.h"
#include "platform/sim/control.h"

namespace qvtest {

inline constexpr std::uint64_t kGameHwnd = 10;

inline qvplat::sim::Machine counter_desktop() {
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    // The window covers the top left quarter of this output, 320x180 of 640x360, so a picture of
    // the window and one of the monitor differ in size.
    m.adapters[0].outputs[0].rect = {0, 0, 640, 360};
    qvplat::sim::Window w;
    w.hwnd = kGameHwnd;
    w.pid = 5000300;
    w.title = "Demo";
    w.cls = "UnityWndClass";
    w.rect = {0, 0, 320, 180};
    w.content = {"counter", 5, 60, 0};
    m.windows = {w};
    m.foreground = kGameHwnd;
    return m;
}

class CaptureEnv : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<qvplat::sim::TempMachine>(counter_desktop());
        ASSERT_EQ(qvplat::gpu::Device::create(0, device), 0u);
        device->multithread().set_multithread_protected(true);
        reset_settings();
    }
    void TearDown() override { reset_settings(); }
    static void reset_settings() {
        auto& s = qvcap::capture_settings();
        s.mode = 4;
        s.frame_rate = 60.0;
        s.grid_anchor = 0.0;
        s.hold_early = false;
        s.pointer = true;
        s.captured_monitor = 0;
        qvcap::os_too_old() = false;
    }

    // Waits up to five seconds for pred.
    static bool eventually(const std::function<bool()>& pred) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // pred is asked before the deadline is looked at, so it runs at least once and a condition
        // already met costs no sleep.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The counter value in Latest's write slot (under the device lock).
    std::optional<std::uint32_t> shown_counter() {
        qvplat::gpu::DeviceLockGuard lock(device->multithread());
        auto& t = latest.write.texture;
        // With no texture in the write slot there is nothing to decode, and the caller gets an
        // empty result instead of a number.
        if (!t) return std::nullopt;
        return qvplat::sim::decode_counter(t->slice(0), static_cast<int>(latest.write.width),
                                           static_cast<int>(latest.write.height), t->row_pitch(),
                                           qvplat::sim::PixelLayout::bgra);
    }

    std::shared_ptr<qvplat::gpu::Device> device;
    qvcap::Latest latest;
    std::atomic<std::uint64_t> counter{0};

private:
    std::unique_ptr<qvplat::sim::TempMachine> sim_;
};

}  // namespace qvtest
