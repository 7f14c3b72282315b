#pragma once
// What the tray calls of the sound check, which arrives later than the tray:
// app/ fills the table at start-up, before the server runs; an unset member
// does nothing (or answers false).
#include <cstdint>
#include <functional>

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
};

TrayCheckHooks& tray_check_hooks();

}  // namespace qv
