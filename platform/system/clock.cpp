/*
 * Reads the system clocks and converts them to ticks, file times and broken-down times. The wall
 * clock functions ask fake_wall_clock_unix_ms first and read the real clock only when nothing is
 * pinned. utc_time and local_time go through file_time_now and so follow the pin, while the _of
 * forms convert just the value they are given.
 */
#include "platform/system/clock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace qvplat {
namespace {

// The in-process pin; `pinned` tells whether `pin_ms` holds a value.
std::atomic<bool> pinned{false};
std::atomic<std::int64_t> pin_ms{0};

std::optional<std::int64_t> env_pin() {
    static const std::optional<std::int64_t> value = []() -> std::optional<std::int64_t> {
        const char* s = std::getenv(fake_now_env);
        if (s == nullptr || *s == '\0') return std::nullopt;
        // strtoll sets errno on overflow but does not clear it on success. Text left after the
        // number, as in "12x", makes the whole setting ignored.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(s, &end, 10);
        if (errno != 0 || end == s || *end != '\0') return std::nullopt;
        return v;
    }();
    return value;
}

timespec clock_now(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts;
}

SystemTime from_tm(const std::tm& t, int ms) {
    SystemTime s;
    s.year = t.tm_year + 1900;
    s.month = t.tm_mon + 1;
    s.day_of_week = t.tm_wday;
    s.day = t.tm_mday;
    s.hour = t.tm_hour;
    s.minute = t.tm_min;
    s.second = t.tm_sec;
    s.milliseconds = ms;
    return s;
}

SystemTime broken_down(std::uint64_t file_time, bool local) {
    const std::int64_t ms = unix_ms_from_filetime(file_time);
    std::int64_t secs = ms / 1000;
    int rem = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so -1 ms splits into 0 s and -1 ms; this turns it into -1 s
    // and 999 ms, which is 23:59:59.999 on 31 December 1969 in UTC.
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm t{};
    if (local) {
        localtime_r(&tt, &t);
    } else {
        gmtime_r(&tt, &t);
    }
    return from_tm(t, rem);
}

}  // namespace

std::uint64_t tick_count_ms() {
    // CLOCK_BOOTTIME also counts the time the system is suspended, which CLOCK_MONOTONIC leaves
    // out.
    const timespec ts = clock_now(CLOCK_BOOTTIME);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::int64_t perf_counter() {
    const timespec ts = clock_now(CLOCK_BOOTTIME);
    // One count is 100 ns: 1 s and 250 ns give 10000002.
    return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

std::int64_t perf_frequency() { return 10000000; }

std::optional<std::int64_t> fake_wall_clock_unix_ms() {
    if (pinned.load(std::memory_order_acquire)) return pin_ms.load(std::memory_order_relaxed);
    return env_pin();
}

void set_fake_wall_clock_unix_ms(std::optional<std::int64_t> unix_ms) {
    if (unix_ms) {
        // The value goes in before the release store of `pinned`, so a reader whose acquire load
        // sees true also finds this value and not an unset one.
        pin_ms.store(*unix_ms, std::memory_order_relaxed);
        pinned.store(true, std::memory_order_release);
    } else {
        pinned.store(false, std::memory_order_release);
    }
}

std::int64_t unix_time_ms() {
    if (auto pin = fake_wall_clock_unix_ms()) return *pin;
    const timespec ts = clock_now(CLOCK_REALTIME);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint64_t file_time_now() {
    if (auto pin = fake_wall_clock_unix_ms()) return filetime_from_unix_ms(*pin);
    const timespec ts = clock_now(CLOCK_REALTIME);
    // Keeps the clock's 100 ns steps, whereas a pinned time has whole milliseconds only.
    return static_cast<std::uint64_t>(ts.tv_sec) * 10000000 + static_cast<std::uint64_t>(ts.tv_nsec) / 100 +
           filetime_unix_epoch;
}

// Each call reads the clock anew. For UTC and local time of the same instant, take file_time_now
// once and pass it to the _of forms.
SystemTime utc_time() { return broken_down(file_time_now(), false); }
SystemTime local_time() { return broken_down(file_time_now(), true); }
SystemTime utc_time_of(std::uint64_t file_time) { return broken_down(file_time, false); }
SystemTime local_time_of(std::uint64_t file_time) { return broken_down(file_time, true); }

}  // namespace qvplat
