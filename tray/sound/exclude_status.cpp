/*
 * Turns the keep-off watch, the saved preferences and the sender's status text into one JSON
 * object that says how far the chosen program is kept off the stream. What the sender reports
 * counts as confirmed only when the session and generation it acknowledges match the watch. One
 * state word is then picked from a ranked list of cases, and that word and the acknowledgement
 * feed the music_check member at the end. The watch lock is held from the first read of the watch
 * until the text is complete, so its guarded fields all belong to one moment.
 */
#include "tray/sound/exclude_status.h"

#include <mutex>

#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/text/text_parse.h"
#include "tray/supervise/sender_command_line.h"
#include "tray/sound/app_list.h"
#include "tray/sound/keep_off.h"
#include "tray/sound/music_evidence.h"
#include "tray/sound/sound_env.h"

namespace qv {

namespace {

// A saved mode of "track" without the permission is reported as "hide".
bool track_mode(const SetupPrefs& prefs) {
    return prefs.audio_exclude_mode == "track" && keep_apps_off_allowed(prefs);
}

}  // namespace

std::string music_check_json(const SetupPrefs& prefs, std::string_view status, bool sending_fresh, bool acked,
                             std::string_view state, std::uint64_t now) {
    const KeepOffWatch& w = keep_off_watch();
    const std::uint32_t endpoint = endpoint_watch_count();
    std::uint32_t flags = 0;
    if (is_browser_exe(prefs.audio_exclude_exe)) flags |= 8;
    {
        std::lock_guard lock(sighting_lock());
        const AppSighting& s = chosen_app_sighting();
        // A sighting counts only under the present endpoint count and for 1500 ms: one taken at
        // tick 10000 still counts at 11500 but not at 11501. Testing now >= s.tick first keeps the
        // unsigned subtraction from wrapping round to a huge age.
        if (endpoint != 0 && s.device_changes == endpoint && s.tick != 0 && now >= s.tick && now - s.tick <= 1500 &&
            s.audible && !prefs.audio_exclude_exe.empty() && equals_nocase(s.exe, prefs.audio_exclude_exe))
            flags |= 4;
    }
    // Session and generation are mixed into one number, so it moves on with each new record; 0 is
    // replaced by 1 and never goes out.
    std::uint32_t app = (fnv1a32(w.session) ^ w.generation) * 16777619u;
    if (app == 0) app = 1;
    // Flags 2 and 1 exclude each other. The state "twice" earns neither, even when acknowledged,
    // because flag 1 asks for "armed" or "armed_held".
    if (track_mode(prefs) && sending_fresh) {
        if (json_field_int(status, "exclude_state") == 2)
            flags |= 2;
        else if ((state == "armed" || state == "armed_held") && acked && json_field_int(status, "exclude_music") == 1)
            flags |= 1;
    }
    std::string out = ",\"music_check\":{\"endpoint\":" + std::to_string(endpoint) + ",\"app\":" +
                      std::to_string(app) + ",\"flags\":" + std::to_string(flags) + ",\"browser_pick\":";
    if (flags & 8) {
        out += "true,\"warning\":\"All tabs in this browser count as music, including videos and alerts. A separate "
               "music app keeps them apart.\"}";
    } else {
        out += "false}";
    }
    return out;
}

std::string exclude_state_json(const SetupPrefs& prefs, std::string_view status, bool sending, bool locked,
                               bool fresh, std::uint64_t now) {
    // A number outside 0 to 4 is treated as 0, which can never become confirmed below.
    std::int64_t s = sending ? json_field_int(status, "exclude_state") : 0;
    if (s < 0 || s > 4) s = 0;
    std::lock_guard lock(keep_off_watch_lock());
    const KeepOffWatch& w = keep_off_watch();
    bool acked = false;
    // An acknowledgement must name the current record. At generation 3, a sender with
    // exclude_ack_gen 3, exclude_music 1 and music_ack_gen 2 is not acknowledged yet, as the Music
    // track still runs on the older record.
    if (sending && is_session_text(w.session) && json_field_str(status, "exclude_session") == w.session &&
        json_field_int(status, "exclude_ack_gen") == static_cast<std::int64_t>(w.generation)) {
        acked = json_field_int(status, "exclude_music") != 1 ||
                json_field_int(status, "music_ack_gen") == static_cast<std::int64_t>(w.generation);
    }
    const bool held = sending && !locked && w.game_hold.load();
    const bool roles = sound_roles_set(prefs);
    const bool confirmed = s == 1 && acked;
    // The monitor clears an expired window only on a later round, so the deadline is tested here
    // as well.
    const bool long_window = w.reopen_kind == 2 && w.reopen_deadline > now;
    const bool short_window = w.reopen_kind == 1 && w.reopen_deadline > now;
    std::string word;
    // The first case that fits wins, so the order is a ranking. A confirmed target inside a long
    // window reads "reopened", not "armed".
    if (prefs.audio_exclude_exe.empty()) {
        word = "off";
    } else if (roles) {
        word = "roles";
    } else if (!sending) {
        word = "ready";
    } else if (!w.armed) {
        // The sender runs a keep-off watch that this tray does not feed yet
        // (it was restarted while the sender ran): not kept for sure.
        word = json_field_str(status, "exclude_session").empty() ? "ready" : "rearming";
    } else if (s == 2) {
        word = "unsupported";
    } else if (long_window) {
        word = confirmed ? "reopened" : "rearming";
    } else if (w.unchecked) {
        word = "unchecked";
    } else if (short_window) {
        word = confirmed ? "rearmed" : "rearming";
    } else if (w.closed && w.target == 0) {
        word = "closed";
    } else if (s == 4) {
        word = locked ? "lost" : "rearming";
    } else if (w.target != 0) {
        if (!confirmed)
            word = "arming";
        else if (w.copies >= 2)
            word = "twice";
        else
            word = held ? "armed_held" : "armed";
    } else {
        word = "waiting";
    }
    std::string out = "{\"roles\":";
    out += roles ? '1' : '0';
    out += ",\"held\":";
    out += held ? '1' : '0';
    out += ",\"exe\":\"" + json_escape_drop_ctl(prefs.audio_exclude_exe) + "\",\"label\":\"" +
           json_escape_drop_ctl(app_label(prefs.audio_exclude_exe)) + "\",\"locked\":";
    out += locked ? '1' : '0';
    out += ",\"state\":\"" + word + "\",\"copies\":" + std::to_string(w.copies) + ",\"acked\":";
    out += acked ? '1' : '0';
    out += ",\"write_err\":";
    out += w.write_failed && w.armed ? '1' : '0';
    out += ",\"mode\":\"";
    out += track_mode(prefs) ? "track" : "hide";
    out += "\",\"track_ok\":";
    out += keep_apps_off_allowed(prefs) ? '1' : '0';
    // This text brings its own leading comma. It must not take the watch lock again, since a
    // std::mutex cannot be locked twice by one thread.
    out += music_check_json(prefs, status, sending && fresh, acked, word, now);
    out += '}';
    return out;
}

}  // namespace qv
