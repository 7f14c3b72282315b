/*
 * Works out the flash rhythm from the clock time alone, with no stored state, clamps how long a
 * request runs, and tells the caller when a guarded self sync must end.
 */
#include "sender/media/sync_window.h"

#include <cmath>

namespace qvsend {
namespace {

constexpr double cycle = 3.7625;
constexpr double slot_start[3] = {0.0, 1.0041666666666667, 2.2583333333333333};

}  // namespace

SyncPatternPoint sync_pattern_at(double t) {
    const double c = std::floor(t / cycle);
    const double m = t - cycle * c;
    // For t = 5.0, c is 1 and m is 1.2375, so slot is 1; that is 0.233 s into the slot, hence not
    // white, and flash_no is 4.
    const int slot = m >= slot_start[2] ? 2 : m >= slot_start[1] ? 1 : 0;
    SyncPatternPoint p;
    p.white = m - slot_start[slot] < 0.1;
    p.flash_no = 3 * static_cast<std::int64_t>(c) + slot;
    return p;
}

double sync_seconds(const SyncRequest& r) {
    if (!r.self_sync) return r.duration_s;
    // The negated test also sends NaN to 20.
    if (!(r.duration_s > 0)) return 20.0;
    if (r.duration_s < 5) return 5.0;
    if (r.duration_s > 20) return 20.0;
    return r.duration_s;
}

std::optional<std::string> self_sync_stop_reason(SelfSyncGuard& g, double now, bool running,
                                                 const std::function<int()>& anticheat_probe) {
    if (!g.active) return std::nullopt;
    if (!running) {
        g.active = false;
        return std::nullopt;
    }
    // Two seconds beyond the longest self sync. Returning a reason leaves the guard active.
    if (now - g.since > 22.0) return "the time limit passed";
    if (now >= g.next_check) {
        g.next_check = now + 1.0;
        if (anticheat_probe() != 0) return "an anti-cheat service may be running";
    }
    return std::nullopt;
}

}  // namespace qvsend
