#pragma once
// The sender's half of keeping a program off the stream: it follows the
// tray's keep-off record ("exclude-pid.txt") four times a second, re-arms the
// sound capture when the target changes, and confirms an unchanged target by
// moving the acknowledgements to the record's generation.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "audio/capture_state.h"

namespace qvaudio {

struct ExcludeRecord {
    std::uint32_t target = 0;
    std::string name;
    std::string session;
    std::uint32_t generation = 0;
    std::uint32_t tag = 0;
};

// The two-line form: "<pid>\n<program>\n" (1 to 128 bytes).
bool parse_exclude_entry(std::string_view text, std::uint32_t& target, std::string& name);
// The five-line record: target, program, session, generation, instance tag.
// `out` is left unchanged on failure.
bool parse_exclude_pid_text(std::string_view text, ExcludeRecord& out);

// The watcher's memory between rounds. `restart` restarts the game sound
// for the current target (the sender passes start_game_sound with its game
// process id); `print` takes the log lines.
class KeepOffWatcher {
public:
    KeepOffWatcher(KeepOffState& ko, bool music_track, std::uint32_t own_pid, std::function<void()> restart,
                   std::function<void(const std::string&)> print);
    // One round over the text the record file held.
    void round(std::string_view text);

private:
    void rearm(const ExcludeRecord& rec);

    KeepOffState& ko_;
    bool music_track_;
    std::uint32_t own_pid_;
    std::function<void()> restart_;
    std::function<void(const std::string&)> print_;
    std::uint32_t target_ = 0;
    std::string name_;
    std::uint32_t last_generation_ = 0;
    std::uint32_t tag_ = 0;
    std::string session_;
};

// The thread body: a round every 250 ms over `file` until stop is set.
void keep_off_watcher(KeepOffWatcher& w, const std::filesystem::path& file, const std::atomic<bool>& stop);

// Starts the watcher on "exclude-pid.txt" in the data folder. The sender
// starts it only with --exclude-watch in "system" sound mode and joins it
// after setting stop.
std::thread start_keep_off_watcher(KeepOffState& ko, bool music_track, std::function<void()> restart,
                                   const std::atomic<bool>& stop);

}  // namespace qvaudio
