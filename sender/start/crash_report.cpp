/*
 * Turns a signed crash time into a reportable one, with 0 standing for nothing to report.
 */
#include "sender/start/crash_report.h"

namespace qvsend {

std::uint64_t crash_to_report(std::int64_t crash_time, std::uint64_t consent_since) {
    if (crash_time <= 0) return 0;
    const auto crash = static_cast<std::uint64_t>(crash_time);
    if (consent_since == 0 || consent_since > crash) return 0;
    return crash;
}

}  // namespace qvsend
