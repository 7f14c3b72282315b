#pragma once
// The system timer period (timeBeginPeriod / timeEndPeriod): a process-wide
// request for finer sleeps. Linux sleeps are fine-grained already, so the
// stand-in only keeps the open requests and answers as the real calls do.
#include <cstdint>
#include <vector>

namespace qvplat {

inline constexpr std::uint32_t timerr_noerror = 0;
inline constexpr std::uint32_t timerr_nocando = 97;

// Requests a period in milliseconds: timerr_nocando for 0 or when the fault
// point "timer.begin_period" is armed.
std::uint32_t time_begin_period(std::uint32_t ms);
// Ends one request of that period; timerr_nocando when none is open.
std::uint32_t time_end_period(std::uint32_t ms);
// The open requests, oldest first.
std::vector<std::uint32_t> timer_period_requests();

}  // namespace qvplat
