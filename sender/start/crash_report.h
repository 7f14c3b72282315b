#pragma once
// Which previous sender crash the status link may report.
#include <cstdint>

namespace qvsend {

// The crash time (the tray's --previous-sender-crash) is kept only when the
// user's telemetry consent dates from no later than the crash: a crash from
// before consent, or with no consent at all, is never reported. 0: none.
std::uint64_t crash_to_report(std::int64_t crash_time, std::uint64_t consent_since);

}  // namespace qvsend
