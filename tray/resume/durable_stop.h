#pragma once
// The durable Stop: the cross-process half of every Stop. Under the
// transition lock it writes the next stop generation (every sender of the user
// stops, no Start decided earlier goes ahead) and marks the resume files
// stopped (nothing resumes at login). Without the lock it still marks
// "resume-stop.txt" and reports the Stop pending.
#include <cstdint>
#include <string>

#include "tray/resume/resume_disk.h"
#include "tray/resume/stop_gen.h"

namespace qv {

struct StopStep {
    bool locked = false;
    bool gen_saved = false;
    bool display_disarmed = false;
    bool stop_marked = false;
    bool stop_pending = false;
    bool gen_failed = false;
};

struct StopOutcome {
    bool locked = false;
    bool gen_saved = false;
    bool display_disarmed = false;
    bool repaired = false;
    std::string lock_error;  // the lock's error word when not locked
    std::string json;        // fragment that replies append before their closing brace
};

// The generation step of a durable Stop (the lock held or not).
StopStep advance_stop_gen(StopGen& store, bool locked, qvresume::Disk& disk);
StopStep advance_stop_gen(bool locked, qvresume::Disk& disk);

// Over the data folder and the process-wide store; sets the tray-wide flags.
StopOutcome durable_stop(std::uint32_t timeout_ms);

// At the end of the session: makes a pending Stop durable when the tray's main
// lock comes free within a moment. A lock held only for a supervisor round or
// a state poll is taken; one held longer is left alone, so the session end
// never hangs on it.
void durable_stop_at_session_end();

// A plain Start while the last Stop is not durable: completes it first, moving
// a stuck generation file aside once. gen receives the generation read back,
// -1 when none.
StopOutcome prepare_start_stop_gen(std::uint32_t timeout_ms, std::int64_t& gen);

// True unless the lock was taken, the generation saved and read back as 0 or more.
bool stop_gen_unusable(bool locked, bool saved, std::int64_t gen);

}  // namespace qv
