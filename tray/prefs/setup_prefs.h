#pragma once
// This folder holds the user's standing choices: these preferences, the sound
// role ids they name, and Start with Windows.
//
// The setup preferences: the user's standing choices (what to capture, camera
// and microphone, sound roles, the program kept off the stream, the picture
// quality), kept in "play-prefs.json"; the capture-card monitor lives beside
// them in "card-monitor.txt".
//
// The file is read in repair mode (every valid member kept, invalid ones
// dropped, unknown ones carried along verbatim); requests are read in strict
// mode (one bad member refuses the whole request). String values never hold
// an escape or a control character.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/process/liveness_state.h"

namespace qv {

inline constexpr std::size_t prefs_max_bytes = 8192;
inline constexpr std::size_t prefs_extra_max = 2048;

// Role slots, in this order.
inline constexpr std::array<std::string_view, 4> sound_role_names = {"game", "chat", "music", "alerts"};

struct SetupPrefs {
    bool setup_done = false;
    std::int32_t monitor = 0;
    std::int32_t card_monitor = -1;
    std::string vmode = "screen";
    std::string game_exe;
    std::string game_class;
    std::string game_title;
    std::string camera;
    std::string mic;
    std::string camera_name;
    std::string mic_name;
    std::array<std::string, 4> audio_roles;
    std::array<std::string, 4> audio_role_names;
    std::string audio_exclude_exe;
    std::uint32_t audio_exclude_pid = 0;
    std::string audio_exclude_mode = "hide";
    bool whole_screen = false;
    std::string quality;
    bool golive_skip = false;
    std::string extra_members;

    bool operator==(const SetupPrefs&) const = default;

    // Fills `target` from the text; strict mode (repair false) fails on any bad member.
    static bool parse(std::string_view text, SetupPrefs& target, bool personal, bool repair);
    // Compact JSON: personal gives only the camera and microphone members;
    // for_file leaves out card_monitor and carries the unknown members.
    static std::string to_json(const SetupPrefs& prefs, bool personal, bool for_file);

    // From "play-prefs.json" and "card-monitor.txt" in the data folder; moves a
    // card monitor found in the first file into the second.
    void load();
    // "card-monitor.txt", then "play-prefs.json"; false leaves the second untouched.
    bool save() const;
};

// Reads "play-prefs.json" in repair mode. named_card_monitor: the text names
// "card_monitor" anywhere.
void read_setup_prefs(SetupPrefs& out, bool& named_card_monitor);

std::filesystem::path prefs_path();
std::filesystem::path card_monitor_path();
// The capture-card monitor of "card-monitor.txt": one digit 0..8, else -1.
int read_card_monitor();
// Writes n ("-1" for a negative n); a negative n with no file writes nothing.
bool save_card_monitor(std::int64_t n);

// The tray's one record, loaded on first use. Use it under tray_main_lock().
SetupPrefs& setup_prefs();

// What the preferences routes need from the rest of the tray: whether the
// sender runs (anything but Liveness::gone counts) and the camera epoch bump.
struct PrefsHooks {
    std::function<Liveness()> sender_liveness;
    std::function<void()> camera_epoch_bump;
};
void set_prefs_hooks(PrefsHooks hooks);

// POST /api/prefs (personal false) and POST /api/personal-pick (personal true).
std::string prefs_api(std::string_view body, bool personal, int& status);

}  // namespace qv
