#pragma once
// Shared between the detection files (not for other callers).
#include <cstdint>

namespace qvcap {

// The tick count the detection caches use (the test source when one is set).
std::uint64_t detection_ticks();
// Forgets the one-time notices of the window finder.
void reset_window_notices();

}  // namespace qvcap
