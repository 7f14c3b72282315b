#pragma once
// The sender process's shared state. The status mutex guards the texts and
// records; every value another thread reads without that lock is an atomic.
// Lock order: the status mutex first; the status file's own mutex only after
// it is released.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qvsend {

struct SenderState {
    // --- under status_mu ---------------------------------------------------------
    std::mutex status_mu;
    std::string rx_name = "Streaming PC";  // the paired Streaming PC's display name
    std::string line1, state1, line2, state2;
    std::string stats_fragment;    // the cast totals ("dc_play_" members), empty until a cast runs
    std::string card_layout_text;  // the opened output's sound layout
    bool sending = false;
    bool reconnecting = false;
    int camera_off_reason = 0;  // 9 = "not_yet"

    // --- atomics -------------------------------------------------------------------
    std::atomic<bool> retry{false};
    std::atomic<bool> stop{false};            // the sender must end, for any reason
    std::atomic<bool> stop_requested{false};  // the tray asked (event or file); never cleared
    std::atomic<bool> lease_held{false};
    std::atomic<bool> brb{false};
    std::atomic<bool> hold{false};
    std::atomic<int> link_outcome{0};
    std::atomic<std::int64_t> telemetry_epoch{0};
    std::atomic<std::uint32_t> cue{0};
    std::atomic<double> cue_window_end{0.0};
    std::atomic<std::int64_t> card_sync_id{0};
    std::atomic<std::int64_t> self_sync_id{0};
    std::atomic<bool> sync_cues_allowed{false};

    // Process-wide values set once by the start-up before any thread starts.
    std::atomic<int> srt_latency_ms{180};
    std::atomic<double> av_offset_s{0.038};
    std::atomic<bool> card_mode{false};
};

// The one record of this process.
SenderState& sender_state();

// The Windows-style session id of this process, or -1 when it cannot be had.
int current_session_id();

}  // namespace qvsend
