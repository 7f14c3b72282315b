#pragma once
// The read-only status (GET /api/status-ro): a small versioned summary of
// what the Sender does, from the tray's status-ro snapshot only.
#include <cstdint>
#include <string>

#include "web/api_slots.h"

namespace qvweb {

// The kept state when the snapshot was taken (not 0) at most 2000 ms before
// now_ms; otherwise 0 (unknown).
int status_ro_state(const StatusRoRead& snap, std::uint64_t now_ms);

// {"schema_version":1,"build_id":"1.1.0+status-ro.1","sending":...,
//  "capture_mode":...,"audio_manifest":[...]}; mode and manifest only in state 3.
std::string status_ro_json(int state, const StatusRoRead& snap);

}  // namespace qvweb
