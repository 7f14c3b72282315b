#pragma once
// Window and monitor capture through the platform's graphics capture: one
// Cap per captured item owns the item, a free-threaded frame pool and a
// session on the sender's device, and copies accepted frames into Latest.
//
// The frame-arrived and closed handlers run on platform threads. They hold
// the Cap's state weakly and never the Cap: a handler that runs after the Cap
// is gone finds nothing and returns. Stopping closes the pool and the session
// without the device lock, so a handler waiting for that lock can finish.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/latest.h"
#include "platform/capture/graphics_capture.h"
#include "platform/system/desktop.h"
#include "platform/gpu/device.h"

namespace qvcap {

class Cap {
public:
    Cap();
    ~Cap();
    Cap(const Cap&) = delete;
    Cap& operator=(const Cap&) = delete;

    bool prepare_session();
    void start();
    void stop();
    // Mode 4: takes one frame from the pool once per tick (the caller holds
    // the device lock).
    void poll_frame(std::int64_t tick);
    void deliver_frame(qvplat::capture::FramePool& pool, qvplat::capture::Frame& frame);
    // Once per main-loop turn: 0 running, 1 waiting as before, 2 not running,
    // 3 not running for good (whole-screen capture falls back).
    int watch(bool paused, double now, std::int64_t tick);

    bool closed() const;
    bool started() const;
    bool monitor_mode() const;
    std::uint32_t generation() const;
    int rearm_count() const;
    // The pool as it stands (none while stopped).
    std::shared_ptr<qvplat::capture::FramePool> pool() const;

    // The clock the Cap reads (the performance counter unless a test sets one).
    void set_clock_for_test(std::function<double()> clock);

    struct Core;

private:
    friend std::unique_ptr<Cap> start_capture_item(std::unique_ptr<Cap> cap,
                                                   std::shared_ptr<qvplat::gpu::Device> device, Latest& latest,
                                                   std::atomic<std::uint64_t>& frame_counter, bool monitor_mode,
                                                   bool defer_start);
    friend std::unique_ptr<Cap> start_window_capture(qvplat::WindowHandle hwnd,
                                                     std::shared_ptr<qvplat::gpu::Device> device, Latest& latest,
                                                     std::atomic<std::uint64_t>& frame_counter, bool defer_start);
    friend std::unique_ptr<Cap> start_monitor_capture(qvplat::MonitorHandle monitor,
                                                      std::shared_ptr<qvplat::gpu::Device> device, Latest& latest,
                                                      std::atomic<std::uint64_t>& frame_counter,
                                                      bool show_whole_screen);
    std::shared_ptr<Core> c_;
};

// Window capture; empty on failure (the reason printed). defer_start: the
// first watch starts the session.
std::unique_ptr<Cap> start_window_capture(qvplat::WindowHandle hwnd, std::shared_ptr<qvplat::gpu::Device> device,
                                          Latest& latest, std::atomic<std::uint64_t>& frame_counter,
                                          bool defer_start);
// Monitor capture, always deferred; empty when it cannot run here (the
// caller then uses desktop duplication).
std::unique_ptr<Cap> start_monitor_capture(qvplat::MonitorHandle monitor, std::shared_ptr<qvplat::gpu::Device> device,
                                           Latest& latest, std::atomic<std::uint64_t>& frame_counter,
                                           bool show_whole_screen);
std::unique_ptr<Cap> start_capture_item(std::unique_ptr<Cap> cap, std::shared_ptr<qvplat::gpu::Device> device,
                                        Latest& latest, std::atomic<std::uint64_t>& frame_counter, bool monitor_mode,
                                        bool defer_start);

// Puts the new Cap in the holder and ends the old one.
void cap_reset(std::unique_ptr<Cap>& holder, std::unique_ptr<Cap> replacement = nullptr);

// "closed", "privacy-blocked", "minimised", or none.
const char* window_capture_state(qvplat::WindowHandle hwnd, const Cap* cap);

// The system's build number, 0 when it cannot be read.
std::uint32_t os_build_number();

// Lets the once-per-process border note show again.
void reset_border_note_for_test();

}  // namespace qvcap
