/*
 * Builds the sender's whole command line as one UTF-16 string from the capture mode, the
 * preferences and the tray state. sender_command_line picks one source, tried in the order test
 * picture, card, display, window, and adds sound options that depend on it: role assignments or
 * keep-off options for a display or card, desktop sound or an app list for a window.
 * sender_prefs_options then adds size, app list and microphone, and the status instance comes
 * last. The callables run while the line is built, so building it can change sound state.
 */
#include "tray/supervise/sender_command_line.h"

#include <algorithm>

#include "common/files/file_names.h"
#include "common/json/json_fields.h"
#include "common/text/text.h"
#include "platform/files/files.h"
#include "platform/process/own_exe.h"
#include "tray/prefs/sound_role_id.h"

namespace qv {

namespace {

void add(std::u16string& line, std::string_view utf8) { line += to_utf16(utf8); }

// Exactly 16 lowercase hex digits pass. An empty or malformed id fails, and the caller then leaves
// the option out.
bool is_session_id(std::string_view s) {
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

bool sound_roles_set(const SetupPrefs& prefs) {
    return std::any_of(prefs.audio_roles.begin(), prefs.audio_roles.end(), [](const auto& r) { return !r.empty(); });
}

bool keep_apps_off_allowed(const SetupPrefs& prefs) { return !sound_roles_set(prefs); }

// An in-range card_monitor wins even when it is 0, so card_monitor 0 with monitor 2 gives no
// option, while card_monitor -1 with monitor 2 gives " --card-monitor 2".
std::u16string card_monitor_option(const SetupPrefs& prefs) {
    int n = 0;
    if (prefs.card_monitor >= 0 && prefs.card_monitor <= 8) {
        n = prefs.card_monitor;
    } else if (prefs.monitor >= 0 && prefs.monitor <= 8) {
        n = prefs.monitor;
    }
    if (n < 1) return {};
    return to_utf16(" --card-monitor " + std::to_string(n));
}

void sender_prefs_options(std::u16string& line, bool synthetic, std::string_view app_list, const SetupPrefs& prefs) {
    if (synthetic) return;
    int w = 1920, h = 1080, fps = 60;
    if (prefs.quality == "1080p30") {
        fps = 30;
    } else if (prefs.quality == "720p60") {
        w = 1280, h = 720;
    } else if (prefs.quality == "720p30") {
        w = 1280, h = 720, fps = 30;
    }
    // 1920x1080 at 60 adds no size options, and an unknown quality text ends up there too;
    // "720p30" gives " --w 1280 --h 720 --fps 30".
    if (!(w == 1920 && h == 1080 && fps == 60)) {
        add(line, " --w " + std::to_string(w) + " --h " + std::to_string(h) + " --fps " + std::to_string(fps));
    }
    if (!app_list.empty()) add(line, " --apps \"" + std::string(app_list) + "\"");
    if (!prefs.mic.empty()) add(line, " --mic " + prefs.mic);
}

std::u16string sender_command_line(std::string_view body, const SetupPrefs& prefs, bool synthetic, bool card,
                                   bool display, int monitor, std::u16string_view exe, std::u16string_view cls,
                                   std::u16string_view hwnd, std::string_view status_inst,
                                   const SenderLineState& state) {
    std::u16string line = u"\"" + state.program + u"\"";
    // The trailing space belongs to the mode option that follows; every later option brings its
    // own leading space.
    add(line, " --to-rx --quiet ");

    if (synthetic) {
        add(line, "--synthetic --w 1280 --h 720 --fps 30 --kbps 3000");
    } else if (card) {
        add(line, "--card");
        line += card_monitor_option(prefs);
    } else if (display) {
        add(line, "--display --monitor " + std::to_string(monitor));
    } else {
        line += u"--exe \"";
        line += exe;
        line += u"\"";
        if (!cls.empty()) {
            line += u" --window-class \"";
            line += cls;
            line += u"\"";
        }
        if (!hwnd.empty()) {
            line += u" --hwnd ";
            line += hwnd;
        }
    }

    if (state.newest_crash != 0) add(line, " --previous-sender-crash " + std::to_string(state.newest_crash));

    std::string app_list;
    if (display || card) {
        if (!card && (json_field_int(body, "whole") == 1 || prefs.whole_screen)) add(line, " --show-whole-screen");
        if (sound_roles_set(prefs)) {
            std::string roles;
            for (std::size_t i = 0; i < 4; ++i) {
                // Slot i pairs with sound_role_names[i], so a slot that fails the check is skipped
                // without shifting the others. If all fail, no option is added.
                if (!is_sound_role_id(prefs.audio_roles[i])) continue;
                if (!roles.empty()) roles += ';';
                roles += std::string(sound_role_names[i]) + "=" + prefs.audio_roles[i];
            }
            if (!roles.empty()) add(line, " --audio-roles \"" + roles + "\"");
        }
        if (keep_apps_off_allowed(prefs)) {
            add(line, " --exclude-watch");
            // The resolver has to run before the session is read, because it may open the session
            // that exclude_session_now reports.
            const std::uint32_t pid = state.resolve_sound_routing ? state.resolve_sound_routing(prefs) : 0;
            const std::string session =
                state.exclude_session_now ? state.exclude_session_now() : state.exclude_session;
            if (is_session_id(session)) add(line, " --exclude-session " + session);
            if (pid != 0 && is_exe_name(prefs.audio_exclude_exe)) {
                add(line, " --exclude-pid " + std::to_string(pid) + " --exclude-name \"" + prefs.audio_exclude_exe +
                              "\"");
            }
            if (prefs.audio_exclude_mode == "track" && !prefs.audio_exclude_exe.empty() &&
                keep_apps_off_allowed(prefs)) {
                add(line, " --exclude-as-track");
            }
        } else if (state.exclude_watch_reset) {
            state.exclude_watch_reset();
        }
    } else if (!synthetic) {
        if (state.send_sound_desktop) {
            add(line, " --audio desktop");
        } else {
            app_list = state.send_sound_apps;
        }
    }

    SetupPrefs copy = prefs;
    copy.camera.clear();
    // A cleared quality falls back to the default size in sender_prefs_options, so a card line
    // carries no size options.
    if (card) copy.quality.clear();
    sender_prefs_options(line, synthetic, app_list, copy);

    if (state.stop_gen >= 0) add(line, " --stop-gen " + std::to_string(state.stop_gen));
    add(line, " --status-inst " + std::string(status_inst));
    return line;
}

std::u16string own_exe_path_text() { return to_utf16(qvplat::own_exe_path().string()); }

}  // namespace qv
