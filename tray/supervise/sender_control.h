#pragma once
// The tray's sender-control state, one per process. The ledger, the
// link-change slot and the two stop generations are guarded by the tray main
// lock (tray/lock_rank.h MainLock); the flags are atomics; the child process
// has a lock of its own.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/process/process.h"
#include "tray/lock_rank.h"
#include "tray/supervise/spawn_ledger.h"

namespace qv {

// Exit codes of the sender that the tray reads.
inline constexpr std::uint32_t sender_exit_missing_parts = 3;
inline constexpr std::uint32_t sender_exit_no_encoder = 6;
inline constexpr std::uint32_t sender_exit_no_lease = 11;
inline constexpr std::uint32_t sender_exit_stop_before_sending = 12;
inline constexpr std::uint32_t sender_exit_no_window_capture = 13;

struct ExitFlags {
    std::atomic<bool> missing_parts{false};      // sender_exit_missing_parts
    std::atomic<bool> no_encoder{false};         // sender_exit_no_encoder
    std::atomic<bool> no_lease{false};           // sender_exit_no_lease
    std::atomic<bool> stop_before_send{false};   // sender_exit_stop_before_sending
    std::atomic<bool> no_window_capture{false};  // sender_exit_no_window_capture
    void clear();
    // Raises the flag of a code above; other codes raise none.
    void raise_for(std::uint32_t code);
};

struct SenderControl {
    // Under the tray main lock.
    SpawnLedger ledger;
    bool link_change = false;
    std::int64_t spawn_stop_gen = -1;
    std::int64_t line_stop_gen = -1;
    std::string tray_run;  // written once at start-up

    // Without a lock.
    ExitFlags exit;
    std::atomic<bool> running_card{false};
    std::atomic<bool> window_capture{false};
    std::atomic<std::int64_t> spawn_time_ms{0};  // ms since 1601 of the last spawn
    std::atomic<bool> legacy_window_capture{false};
    std::atomic<bool> tray_quitting{false};
    std::atomic<bool> server_stop{false};

    // The last spawned sender, under child_lock.
    InnerMutex child_lock;
    std::optional<qvplat::Process> child;
};

SenderControl& sender_control();

// True while the spawned child still runs; false when there is none or it
// ended (then its exit code raised its flag and the handle was dropped).
bool reap_sender();

}  // namespace qv
