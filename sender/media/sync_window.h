#pragma once
// The rules of the sync window: its flash rhythm, how long a request runs,
// and when the loop stops a self sync of a whole-monitor capture.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sender/status/shared_records.h"

namespace qvsend {

// The sync window at t seconds of the performance-counter line: three white
// flashes of 0.1 s in every 3.7625 s cycle, at 0, 241/240 and 271/120 s;
// flash_no = 3 x cycle + slot.
struct SyncPatternPoint {
    bool white = false;
    std::int64_t flash_no = 0;
};
SyncPatternPoint sync_pattern_at(double t);

// How long a request flashes: a self sync runs 5 to 20 s (20 when not
// above 0); other requests keep their seconds.
double sync_seconds(const SyncRequest& r);

// The loop's guard over a running self sync.
struct SelfSyncGuard {
    bool active = false;
    double since = 0;
    double next_check = 0;
};
// The reason to stop the self sync now, or none. The anti-cheat probe is
// asked at most once a second.
std::optional<std::string> self_sync_stop_reason(SelfSyncGuard& g, double now, bool running,
                                                 const std::function<int()>& anticheat_probe);

}  // namespace qvsend
