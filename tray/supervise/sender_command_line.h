#pragma once
// The sender's command line: one UTF-16 line, the quoted program path first,
// then the options a Start and the setup preferences give, in a fixed order.
// Every quoted value has been checked to hold no double quote, so nothing is
// escaped; the line is split by split_command_line (common/) on both sides.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/process/crash_marks.h"
#include "tray/prefs/setup_prefs.h"

namespace qv {

// Tray state the line reads besides the Start's own inputs. The sound and
// keep-off services fill the callables; unset, nothing is resolved or reset.
struct SenderLineState {
    std::u16string program;               // full path of the running executable
    std::int64_t stop_gen = -1;           // the command-line stop generation; -1 none
    std::string exclude_session;          // the keep-off session id
    bool send_sound_desktop = false;      // window capture: send the whole desktop's sound
    std::string send_sound_apps;          // window capture: the app list otherwise
    std::int64_t newest_crash = 0;        // newest_sender_crash of the data folder
    std::function<std::uint32_t(const SetupPrefs&)> resolve_sound_routing;
    std::function<void()> exclude_watch_reset;
    // The session as it stands after resolve_sound_routing opened it; unset, exclude_session is used.
    std::function<std::string()> exclude_session_now;
};

std::u16string sender_command_line(std::string_view body, const SetupPrefs& prefs, bool synthetic, bool card,
                                   bool display, int monitor, std::u16string_view exe, std::u16string_view cls,
                                   std::u16string_view hwnd, std::string_view status_inst,
                                   const SenderLineState& state);

// Picture size, app list and microphone options (nothing for the test picture).
void sender_prefs_options(std::u16string& line, bool synthetic, std::string_view app_list, const SetupPrefs& prefs);
// " --card-monitor <n>" for n 1..8 from card_monitor, else monitor; else empty.
std::u16string card_monitor_option(const SetupPrefs& prefs);

// Any role slot set (the sound roles are in use).
bool sound_roles_set(const SetupPrefs& prefs);
// Programs may be kept off the stream only while no role slot is set.
bool keep_apps_off_allowed(const SetupPrefs& prefs);


// The running executable as the line names it.
std::u16string own_exe_path_text();

}  // namespace qv
