#pragma once
// The keep-off monitor: every 500 ms it follows the chosen program's
// processes while a sender runs with a keep-off session, and hands every
// change to the sender as a new record.
#include <cstdint>
#include <string>

namespace qv {

// What one monitor keeps from round to round.
struct KeepOffMonitor {
    std::string last_session;
    bool scanned = false;
    std::uint64_t last_scan = 0;
    bool game_flag = false;  // a known game was in the last snapshot
};

// One round at tick `now` (ms). Reads the machine and the tray through sound_env().
void keep_off_monitor_round(KeepOffMonitor& m, std::uint64_t now);

// Starts the detached monitor thread (a round every 500 ms, the first 500 ms
// after the start); false when the thread could not be started.
bool start_keep_off_monitor();

}  // namespace qv
