#pragma once
// Clocks of the platform layer.
//
// - Tick count: milliseconds since boot (CLOCK_BOOTTIME), the same in every
//   process; deadlines and ages use it.
// - Performance counter: a 10 MHz count on the same time line, for media timing.
// - Wall clock: file time (100 ns units since 1601-01-01 UTC), and broken-down
//   UTC and local time (local time follows TZ).
//
// The wall clock (never the tick count or the performance counter) can be
// pinned for tests: in-process with set_fake_wall_clock_unix_ms, or for a
// whole process tree with the environment variable QV_FAKE_NOW_UNIX_MS
// (milliseconds since 1970-01-01 UTC, read once at first use). The setter
// wins over the environment.
#include <cstdint>
#include <optional>

namespace qvplat {

// Name of the environment variable that pins the wall clock.
inline constexpr const char* fake_now_env = "QV_FAKE_NOW_UNIX_MS";

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t filetime_unix_epoch = 116444736000000000ULL;

std::uint64_t tick_count_ms();

std::int64_t perf_counter();
std::int64_t perf_frequency();  // always 10'000'000

// Wall clock, honouring the override.
std::uint64_t file_time_now();
std::int64_t unix_time_ms();

struct SystemTime {
    int year = 0;          // e.g. 2024
    int month = 0;         // 1..12
    int day_of_week = 0;   // 0 = Sunday
    int day = 0;           // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
};
SystemTime utc_time();
SystemTime local_time();
// Broken-down UTC or local time of a file time.
SystemTime utc_time_of(std::uint64_t file_time);
SystemTime local_time_of(std::uint64_t file_time);

constexpr std::uint64_t filetime_from_unix_ms(std::int64_t unix_ms) {
    return static_cast<std::uint64_t>(unix_ms * 10000 + static_cast<std::int64_t>(filetime_unix_epoch));
}
constexpr std::int64_t unix_ms_from_filetime(std::uint64_t file_time) {
    return (static_cast<std::int64_t>(file_time) - static_cast<std::int64_t>(filetime_unix_epoch)) / 10000;
}

// Test hook: pins the wall clock (nullopt returns it to the environment
// setting, or to the real clock). Thread-safe.
void set_fake_wall_clock_unix_ms(std::optional<std::int64_t> unix_ms);
// The pinned value in force, if any (setter, then environment).
std::optional<std::int64_t> fake_wall_clock_unix_ms();

}  // namespace qvplat
