#pragma once
// Clocks in the units the program uses, each for its own purpose:
// - now_seconds / qpc_seconds: performance-counter seconds, for media timing;
// - filetime_ms: wall-clock milliseconds since 1601-01-01 UTC (not Unix time),
//   for status-file times, leases and stop generations;
// - unix_now: wall-clock seconds since 1970-01-01 UTC, for "_unix" fields.
// Deadlines and ages use qvplat::tick_count_ms (platform/system/clock.h) directly.
#include <cstdint>

namespace qv {

double now_seconds();
double qpc_seconds(std::int64_t ticks);
std::uint64_t filetime_ms();
std::int64_t unix_now();

}  // namespace qv
