#pragma once
// The sender process's shared state. The status mutex guards the texts and
// records; every value another thread reads without that lock is an atomic.
// Lock order: the status mutex first, then (one at a time, while the status
// file text is built) the sound-role table's lock and the keep-off lock; the
// status file's own mutex only after the status mutex is released.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "sender/status/shared_records.h"

namespace qvsend {

// What the Streaming PC answered, as the status loop keeps it (under the
// status mutex). Times are performance-counter seconds.
struct RxAnswers {
    double last_reply_time = 0.0;  // 0: no answer yet
    std::string feed;              // "receiving", "inactive", ...
    std::string live = "unknown";  // "yes", "no", other
    double live_time = 0.0;        // when live_s was reported
    double live_s = 0.0;
    std::string service;
    int extras = 0;
    int extras_live = 0;
    bool recording = false;
    std::string live_why;
    std::string dest_err;
    std::string plats = "[]";      // a JSON array text
    std::string brb;               // a JSON object text, empty for none
    std::string levels;            // a ready ',"rx_levels":{...}' member text, empty for none
    double fps = 0.0;
    int ctl_link = 0;
    double fast_until = 0.0;
    std::string test_why;
    double test_why_time = 0.0;
    std::int64_t test_why_id = 0;
    bool card_layout = false;  // the Streaming PC asked for the sound layout
};

// The 6-second rule: the answers count while the last one is younger than 6 s.
inline bool answers_fresh(const RxAnswers& rx, double now) {
    return rx.last_reply_time > 0 && now - rx.last_reply_time < 6.0;
}

struct SenderState {
    // --- under status_mu ---------------------------------------------------------
    std::mutex status_mu;
    std::string rx_name = "Streaming PC";  // the paired Streaming PC's display name
    std::string line1, state1 = "grey", line2, state2 = "unknown";
    std::string stats_fragment;    // the cast totals ("dc_play_" members), empty until a cast runs
    bool sending = false;
    bool reconnecting = false;
    int camera_off_reason = 0;  // 9 = "not_yet"
    RxAnswers rx;
    CardLayout cast_layout;  // the opened output's sound layout, for "_status_ro"
    std::string game_exe;    // the captured window's program file name (UTF-8)
    std::string track_list;       // the extra tracks' titles joined by '|'
    // Encode statistics for telemetry: values (-1 none), their epoch and time.
    std::int64_t encode_cs = -1, late_bp = -1, encode_epoch = 0;
    double encode_time = 0.0;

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
    std::atomic<int> card_audio{-1};
    std::atomic<int> audio_cap{-2};
    std::atomic<bool> sync_stop{false};
    std::atomic<std::int64_t> cast_id{0};  // Unix ms at cast start; 0 before the first cast
    std::atomic<bool> self_stimulus{false};
    std::atomic<bool> self_sync_busy{false};
    std::atomic<std::int64_t> card_sync_id{0};
    std::atomic<std::int64_t> self_sync_id{0};
    std::atomic<bool> sync_cues_allowed{false};

    // Values the status file shows, written by the loop and the sound capture.
    std::atomic<int> sound_ok{1};
    std::atomic<bool> camera_sending{false};
    std::atomic<bool> mic_sending{false};
    std::atomic<bool> auto_level_on{true};
    std::atomic<float> gain_db{0.0f};
    std::atomic<float> game_db{-120.0f};
    std::atomic<double> chat_db{-999.0}, music_db{-999.0}, mic_db{-999.0}, game_lv_db{-999.0};
    std::atomic<bool> mic_mix{false};
    std::atomic<int> mic_muted{0};
    std::atomic<float> mic_vol_db{0.0f};
    std::atomic<int> voice_dup{0}, voice_dup_lag_ms{0}, voice_dup_corr{0}, voice_dup_strong{0}, voice_dup_out_ms{0};
    std::atomic<std::int64_t> stall_n{0}, stall_max_ms{0};
    std::atomic<std::int64_t> sound_underruns{0};   // the sound tracks' sources ran dry, all told
    std::atomic<bool> exclude_music{false};  // the Music track's sound set exists
    std::atomic<bool> desktop_mode{false};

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
