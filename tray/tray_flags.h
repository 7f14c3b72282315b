#pragma once
// Tray-wide stop and resume flags. Written by atomic exchange (callers hold
// the tray main lock while they change them); readers without the lock still
// see whole values.
#include <atomic>
#include <cstdint>

namespace qv {

struct TrayFlags {
    std::atomic<bool> stop_pending{false};          // the last durable Stop did not finish
    std::atomic<bool> gen_failed{false};            // ... it held the lock but could not save the generation
    std::atomic<bool> resume_disarm_failed{false};  // the last disarm of resume-display.txt failed
    std::atomic<std::uint64_t> resume_rearm_spawn{0};  // spawn whose resume marker must still be armed
    std::atomic<bool> settle_deferred{false};       // the start-up settle could not take the lock
    std::atomic<std::int64_t> startup_stop_gen{0};  // the stop generation read at tray start
};

TrayFlags& tray_flags();

}  // namespace qv
