/*
 * Makes 64-bit identifiers by mixing clock values, the process id and a per-process call counter,
 * then prints them as hexadecimal text; it also reads the computer's name with a fallback.
 */
#include "common/ids.h"

#include <atomic>
#include <cstdio>

#include "platform/system/clock.h"
#include "platform/process/process.h"
#include "platform/system/system.h"

namespace qv {
namespace {

// Calls so far in this process. Atomic: identifiers are made on several threads.
std::atomic<std::uint64_t> id_counter{0};

}  // namespace

std::uint64_t unique_id_mix(std::uint64_t qpc, std::uint64_t tick, std::uint64_t pid, std::uint64_t n) {
    std::uint64_t x = qpc ^ (tick << 20) ^ (pid << 40) ^ (n * 0x9E3779B97F4A7C15ULL);
    // Each step from here on can be undone, since the multipliers are odd, so different inputs x
    // never end in the same result.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

std::string unique_hex_id() {
    // Relaxed order is enough: the atomic add alone gives every caller its own number, and no
    // other data depends on it.
    const std::uint64_t n = id_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t x = unique_id_mix(static_cast<std::uint64_t>(qvplat::perf_counter()), qvplat::tick_count_ms(),
                                          qvplat::current_process_id(), n);
    // Sixteen digits and the closing zero; a small value such as 0xff is padded with zeros on the
    // left to full width.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(x));
    return buf;
}

std::string computer_name() {
    return qvplat::query_computer_name().value_or("?");
}

}  // namespace qv
