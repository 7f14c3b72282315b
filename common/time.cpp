/*
 * Scales raw counters: the tick frequency is read once, and 100-nanosecond file time is divided
 * down, dropping remainders, with 11644473600 seconds separating the two epochs.
 */
#include "common/time.h"

#include "platform/system/clock.h"

namespace qv {

double qpc_seconds(std::int64_t ticks) {
    static const double frequency = static_cast<double>(qvplat::perf_frequency());
    return static_cast<double>(ticks) / frequency;
}

double now_seconds() { return qpc_seconds(qvplat::perf_counter()); }

std::uint64_t filetime_ms() { return qvplat::file_time_now() / 10000; }

std::int64_t unix_now() {
    return static_cast<std::int64_t>(qvplat::file_time_now() / 10000000) - 11644473600LL;
}

}  // namespace qv
