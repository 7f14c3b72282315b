/*
 * Holds the process-wide capture values and computes when the next frame is due. The values are
 * function-local statics of atomics, built on first use and readable from several threads without
 * a lock.
 */
#include "capture/capture_settings.h"

#include <cmath>
#include <cstring>

#include "platform/system/clock.h"

namespace qvcap {

CaptureSettings& capture_settings() {
    static CaptureSettings s;
    return s;
}

int cap_rate_mode(const char* v) {
    if (v == nullptr) return 4;
    if (std::strcmp(v, "every") == 0) return 0;
    if (std::strcmp(v, "1.5x") == 0) return 1;
    if (std::strcmp(v, "tick") == 0) return 2;
    if (std::strcmp(v, "none") == 0) return 3;
    return 4;
}

std::atomic<bool>& os_too_old() {
    static std::atomic<bool> f{false};
    return f;
}

std::atomic<std::uint64_t>& captured_frames() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

double next_due_time(double now, int mode, double anchor, double rate) {
    if (mode == 0) return 0.0;
    // A time too far off to be reached, so no further frame falls due; mode 0 above is due at
    // once.
    if (mode == 3) return 1e18;
    if (mode == 1) return now + 1.0 / (1.5 * rate);
    if (anchor <= 0) return now + 1.0 / rate;
    // Aims midway between grid lines. With anchor 10 and rate 50, now 10.025 gives 10.03; now
    // 10.035 is past that midpoint and gives 10.05.
    const double k = std::floor((now - anchor) * rate);
    const double due = anchor + (k + 0.5) / rate;
    return now >= due ? due + 1.0 / rate : due;
}

double next_due_time(double now, int mode) {
    auto& s = capture_settings();
    return next_due_time(now, mode, s.grid_anchor.load(), s.frame_rate.load());
}

double qpc_seconds() {
    return static_cast<double>(qvplat::perf_counter()) / static_cast<double>(qvplat::perf_frequency());
}

}  // namespace qvcap
