#pragma once
// What the tray calls of the sound check and the check runners, which arrive
// later than the tray:
// app/ fills the table at start-up, before the server runs; an unset member
// does nothing (or answers false).
#include <cstdint>
#include <functional>
#include <string>

namespace qv {

struct TrayCheckHooks {
    // Under the main lock: before every Start, and when a Stop counted a new Stop.
    std::function<void()> stop_playback;
    // Under the main lock, for the state document's "sound_paused".
    std::function<bool(bool idle, std::uint64_t stop_count, std::int64_t stop_gen)> sound_paused;
    // At start, when "soundcheck-paused.txt" holds a pause of this stop generation.
    std::function<void(std::int64_t stop_gen, std::uint64_t stop_count)> restore_pause;
    // The message loop ended, or the user's session ends: no clip survives.
    std::function<void()> cancel;
    // At exit.
    std::function<void()> shutdown;

    // The tray menu's Music check entries: whether a run is under way, a start
    // (the refusal text, "" when a run started) and a cancel.
    std::function<bool()> musiccheck_running;
    std::function<std::string()> musiccheck_start;
    std::function<void()> musiccheck_cancel;
    // At exit, before the sound check's: cancel the check runs and wait a little for their threads.
    std::function<void()> stop_runners;
};

TrayCheckHooks& tray_check_hooks();

}  // namespace qv
