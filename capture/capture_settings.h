#pragma once
// Process-wide capture settings and counters, shared by window capture and
// desktop duplication. The sender sets them from its command line before any
// capture starts; the main loop sets the grid anchor when it starts.
#include <atomic>
#include <cstdint>

#include "platform/system/desktop.h"

namespace qvcap {

struct CaptureSettings {
    // 0 "every", 1 "1.5x", 2 "tick", 3 "none", 4 the lazy mode (default).
    std::atomic<int> mode{4};
    std::atomic<double> frame_rate{60.0};
    // Seconds of the main loop's frame grid; 0: no grid yet.
    std::atomic<double> grid_anchor{0.0};
    // Early frames stay in the pool instead of being taken and dropped.
    std::atomic<bool> hold_early{false};
    // The mouse pointer is part of the picture.
    std::atomic<bool> pointer{true};
    // The monitor the sender captures in whole-screen mode (0: none).
    std::atomic<qvplat::MonitorHandle> captured_monitor{0};
};

CaptureSettings& capture_settings();

// The mode for a --cap-rate value.
int cap_rate_mode(const char* value);

// Set when the system is too old for window capture (the sender then ends
// with its own exit code).
std::atomic<bool>& os_too_old();

// Pictures delivered by any capture source in this process.
std::atomic<std::uint64_t>& captured_frames();

// The next time a frame is due, from now (seconds) and the mode, with the
// grid anchor and rate given.
double next_due_time(double now, int mode, double anchor, double rate);
// The same with the process-wide anchor and frame rate.
double next_due_time(double now, int mode);

// Seconds of the performance counter (the capture's clock).
double qpc_seconds();

}  // namespace qvcap
