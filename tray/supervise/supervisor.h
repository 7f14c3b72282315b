#pragma once
// This folder is the tray's supervision of the sender: its command line,
// starting and stopping it (also at Quit), whether it is alive, the spawn
// ledger, the remembered unknown sender and this supervisor.
//
// The supervisor: every round it looks whether the last sender this tray
// started ended without a Stop, restarts it through the local API (at most
// restarts_max times in one restart window, each restart a restart delay after
// it was first seen gone), and gives up for good on the exit codes a restart
// cannot cure or on a Stop.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/process/liveness_state.h"

namespace qv {

inline constexpr std::uint64_t supervisor_round_ms = 250;
inline constexpr std::uint64_t restart_delay_ms = 1000;    // after the sender was first seen gone
inline constexpr std::uint64_t restart_window_ms = 120000;  // the span restarts_max counts over
inline constexpr int restarts_max = 10;

struct SupervisorState {
    std::uint64_t first_seen = 0;    // tick ms; 0 none
    std::uint64_t window_start = 0;  // tick ms; 0 none
    int restarts = 0;                // in the window
};

// Everything a round reads or does, so rounds run over fakes in tests.
class SupervisorWorld {
public:
    virtual ~SupervisorWorld() = default;
    enum class Look { not_restartable, gen_moved, ok };
    virtual std::uint64_t now_ms() = 0;
    virtual bool quitting() = 0;
    // Under the tray main lock: whether the last spawn is restartable, whether
    // the stop generation moved since it (then the restart is dropped here),
    // and if neither, its restart body, spawn number and liveness.
    virtual Look look(std::string& body, std::uint64_t& spawn, Liveness& liveness) = 0;
    virtual bool stop_acknowledged() = 0;
    // Exit-code flags of the last sender.
    virtual bool exited(std::uint32_t code) = 0;
    // Clears the restart when `spawn` is still the current one; true when it was.
    virtual bool forget_restart_of(std::uint64_t spawn) = 0;
    // The give-up that may also disarm the resume marker.
    virtual void give_up(std::string_view message, bool disarm) = 0;
    // POST /api/start in-process as a supervisor restart; answers the status.
    virtual int restart(const std::string& body, std::uint64_t spawn) = 0;
    virtual void print(std::string_view line) = 0;
};

void supervisor_round(SupervisorState& state, SupervisorWorld& world);

// The thread body: a round every supervisor_round_ms until the server stop flag is set.
void sender_watchdog();

}  // namespace qv
