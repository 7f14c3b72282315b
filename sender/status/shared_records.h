#pragma once
// Small records and routines the sender's start-up and threads share.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qvsend {

// One extra sound track of the output besides the main track (at most 6).
// Its capture state (the mixer of its sources) is added by the output set-up.
struct SoundTrack {
    std::string title;             // "Game", "Chat", an application title, "Tone 1", ...
    std::u16string program;        // the --apps entry of an application track
    std::u16string playback_device;  // the device of a role track
    bool tone = false;             // a generated tone track (--synthetic-apps)
    bool flag2 = false;
};

// The sound layout of the output: one entry (a, b, c, d) per sound stream =
// (stream index, sample rate, channel count, role). At most 8 entries.
struct CardLayout {
    static constexpr std::size_t max_entries = 8;
    std::uint32_t layout = 0;
    std::array<std::array<std::int32_t, 4>, max_entries> entries{};
    std::int64_t count = 0;
};

// Appends an entry; false (and nothing changed) when the layout is full.
bool add_layout_entry(CardLayout& l, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
// "layout" then ",a,d,b,c" per entry in use; an empty layout gives "0".
std::string card_layout_text(const CardLayout& l);

// The map the sound capture keeps: role name -> its capture is missing.
// missing_roles_text reads it under its lock and lists the missing roles in
// the fixed order Game, Chat, Music, Alerts as a JSON array.
std::string missing_roles_text(const std::map<std::string, bool>& missing, std::mutex& lock);

// What the main loop hands to the sync window.
struct SyncRequest {
    bool card = false;
    bool sync = false;
    bool sync_window = false;
    bool card_monitor = false;
    bool self_sync = false;
    int screen = 0;
    double duration_s = 20.0;
};

// The self sync may run when the whole-screen monitor was found at start and
// the anti-cheat probe answered 0.
inline bool self_sync_allowed(bool monitor_found, int anticheat_probe) {
    return monitor_found && anticheat_probe == 0;
}

// A worker thread with its stop flag, ended by worker_reset.
struct Worker {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Worker() {
        stop.store(true);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
        else if (thread.joinable()) thread.detach();
    }
};

// Puts `replacement` (or none) into `owner` and ends the old worker: sets its
// stop flag, joins it and frees it. Called on the worker's own thread it
// throws (std::system_error) instead of joining itself.
void worker_reset(std::unique_ptr<Worker>& owner, std::unique_ptr<Worker> replacement = nullptr);

}  // namespace qvsend
