/*
 * Keeps the requested timer periods in a mutex-guarded list; nothing here changes how the process
 * sleeps.
 */
#include "platform/process/timer_period.h"

#include <algorithm>
#include <mutex>

#include "platform/fault.h"

namespace qvplat {

namespace {
std::mutex g_mu;
std::vector<std::uint32_t>& open_requests() {
    static std::vector<std::uint32_t> v;
    return v;
}
}  // namespace

std::uint32_t time_begin_period(std::uint32_t ms) {
    if (ms == 0 || fault::hit("timer.begin_period")) return timerr_nocando;
    std::lock_guard<std::mutex> lock(g_mu);
    open_requests().push_back(ms);
    return timerr_noerror;
}

std::uint32_t time_end_period(std::uint32_t ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto& v = open_requests();
    // Requests pair up by exact value, and one call ends one of them: with 5, 1, 5 open, ending 5
    // leaves 1, 5.
    const auto it = std::find(v.begin(), v.end(), ms);
    if (it == v.end()) return timerr_nocando;
    v.erase(it);
    return timerr_noerror;
}

std::vector<std::uint32_t> timer_period_requests() {
    std::lock_guard<std::mutex> lock(g_mu);
    return open_requests();
}

}  // namespace qvplat
