#pragma once
// The sender's anti-cheat watcher: while an anti-cheat service runs (or the
// services cannot be checked) it stops the game sound and the per-program
// sound and raises the blocked flag that stops window capture; when the
// services stop it lets capture and game sound re-attach. The sound sets are
// reached through callbacks, so this builds without the audio code.
#include <atomic>
#include <cstdint>
#include <functional>

namespace qvcap {

struct AntiCheatWatch {
    bool game_mode = false;                      // window capture of a game
    std::atomic<int>* blocked = nullptr;         // shared with the main loop
    std::atomic<int>* reattach = nullptr;
    std::atomic<std::uint32_t>* game_pid = nullptr;
    const std::atomic<bool>* stop = nullptr;     // the process-wide stop flag

    // AppSound::stop on the game's sound set.
    std::function<void()> stop_game_sound;
    // For every per-program sound set with a program name: under its lock,
    // AppSound::join_all and clear its process list.
    std::function<void()> stop_app_sounds;
    std::function<void()> refresh_app_sound;
    std::function<void(std::uint32_t pid)> start_game_sound;

    // One 100 ms step of the 5-second pause (tests replace it).
    std::function<void()> sleep_step;
};

// One pass of the watcher (steps 1 to 3, without the pause).
void anticheat_watch_pass(AntiCheatWatch& w);

// The watcher thread's body: passes every 5 s (50 steps of 100 ms, ending
// early on the stop flag) until the stop flag is set.
void anticheat_watcher(AntiCheatWatch& w);

}  // namespace qvcap
