#pragma once
// This folder holds what outlives a tray run: the stop generation, the durable
// Stop, the transition lock and the three resume files with their rules.
//
// Resume after restart: the lock-taking operations on the resume files, the
// per-poll upkeep decision, the supervisor's give-up and the body of the
// tray's own Starts.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// The decision at login and at a login Start: ResumeDisk::should_resume on the data folder.
bool resume_due(std::int64_t gen);

// Arms the resume files for a Start under the transition lock; true when armed.
bool arm_resume(bool card, bool force, std::int64_t gen, std::uint32_t timeout_ms);
// The start-up check under the lock; false when the lock was not taken
// (settle_deferred is then set).
bool settle_resume_files(std::uint32_t timeout_ms);
// Retries a failed disarm; true when the disarm no longer fails.
bool retry_resume_disarm(std::uint32_t timeout_ms, bool force);

struct ResumeAction {
    int action = 0;  // 0 nothing, 1 arm again, 2 retry the disarm
    bool drop_rearm = false;
};
ResumeAction start_resume_action(std::uint64_t rearm, std::uint64_t spawn, bool child_running, bool gen_unchanged,
                                 bool disarm_failed);

// The supervisor stops restarting the sender. The ledger hook runs under the
// tray main lock: it clears the restartable flag and restart body when the
// watched spawn is still the current one and answers whether it was; the
// reset hook resets the supervisor's restart state. Both are filled by the
// supervision code; unset, the spawn check holds and nothing is reset.
struct GiveUpHooks {
    std::function<bool()> clear_if_current_spawn;
    std::function<void()> reset_restart_state;
};
void set_give_up_hooks(GiveUpHooks hooks);
void watchdog_give_up(std::string_view message, bool disarm);

// The JSON body of a tray-side POST /api/start.
std::string tray_start_body(bool use_resume_files);

}  // namespace qv
