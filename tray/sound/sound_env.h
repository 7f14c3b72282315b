#pragma once
// What the tray's sound code asks of the rest of the tray and of the machine,
// as one table of callables so each part can be driven alone in tests. The
// defaults are the real services; tests replace entries and call
// reset_sound_env() afterwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/process/liveness_state.h"
#include "platform/process/processes.h"

namespace qv {

struct SoundEnv {
    // Other programs may be inspected (no anti-cheat protection holds).
    std::function<bool()> inspection_allowed;
    // The running processes; false when no snapshot could be taken.
    std::function<bool(std::vector<qvplat::ProcessEntry>&)> snapshot;
    // The data folder the records and settings live in.
    std::function<std::filesystem::path()> folder;
    // Runs this executable hidden with the arguments; everything it printed.
    std::function<std::string(const std::vector<std::string>& args)> run_tool;
    // sender_liveness (tray/supervise/liveness.h) and the sender status text.
    std::function<Liveness()> liveness;
    std::function<std::string()> sender_status;
    // The status text is current and the running sender's own (not one left
    // by an earlier sender), told whether a sender is alive.
    std::function<bool(const std::string& status, bool alive)> status_fresh;
    // A game window is in front.
    std::function<bool()> game_in_front;
    // Monotonic milliseconds.
    std::function<std::uint64_t()> tick;
    // The preview host holds previews for a sender start, or shuts down.
    std::function<bool()> previews_held;
};

SoundEnv& sound_env();
void reset_sound_env();

// The default-playback-device watch: its change count (1 at registration,
// +1 per change) and whether it is registered (0 is read while it is not).
std::uint32_t endpoint_watch_count();
void set_endpoint_watch_count(std::uint32_t count);  // 0 = not registered

}  // namespace qv
