/*
 * Answers the API calls that list the programs playing sound and set the one to keep off. A GET
 * runs the listing tool, stores its pairs with the time, and lets a running watch follow the
 * chosen program through the new list. A POST checks the choice, saves it in the preferences and
 * then moves the watch, taking the process id from the list the last GET stored. Both run under
 * the main lock and take the watch lock inside it, just around the watch steps. Preferences are
 * saved before the watch changes, so a failed save leaves both as they were.
 */
#include "tray/sound/exclude_apps.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "capture/validators.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/text/text_parse.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/supervise/sender_command_line.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/sound/app_list.h"
#include "tray/sound/keep_off.h"
#include "tray/sound/sound_env.h"

namespace qv {

namespace {

qvweb::ApiReply reply(int status, std::string body) { return {status, "", std::move(body), ""}; }

bool offered(std::string_view exe) { return is_exe_name(exe) && !qvcap::is_not_game_program(exe); }

// Points the watch at `id` as a fresh choice: no window, nothing unchecked or closed.
void set_target(KeepOffWatch& w, std::uint32_t id, bool open) {
    w.target = id;
    w.unchecked = w.was_unchecked = false;
    w.reopen_kind = 0;
    w.reopen_deadline = 0;
    w.closed = false;
    w.open = open;
}

// Moves the kept-off target to `id` after the program list changed under it.
// Caller holds keep_off_watch_lock(); answers whether the program closed.
bool follow_target(const std::vector<SoundAppPair>& pairs, const std::string& chosen) {
    KeepOffWatch& w = keep_off_watch();
    if (!w.armed || w.target == 0) return false;
    auto chosen_pair = [&](const SoundAppPair& p) { return equals_nocase(p.exe, chosen); };
    for (const auto& p : pairs) {
        if (!chosen_pair(p)) continue;
        // Nothing changes while the target is still listed. The next check also accepts another
        // listed process of the same name that is already in `watched`, even if the target itself
        // is missing.
        if (w.target > 4 && p.pid == w.target) return false;
        if (p.pid > 4 && std::find(w.watched.begin(), w.watched.end(), p.pid) != w.watched.end()) return false;
    }
    std::uint32_t id = w.target;
    // An open target that was lost counts as closed, even when the list shows a new process of
    // that name: target 1200 with just 3400 listed gives 0. A target not marked open moves to the
    // first listed match, or stays as it is when there is none.
    if (w.open) {
        id = 0;
    } else {
        for (const auto& p : pairs)
            if (chosen_pair(p)) {
                id = p.pid;
                break;
            }
    }
    if (id == w.target) return false;
    routing_record_reset();
    ++w.epoch;
    // A new process forgets what was learnt of the old one; so does closing.
    w.tag = w.start_tag = 0;
    w.watched.clear();
    set_target(w, id, id != 0);
    // Must come after set_target, which resets `closed`.
    w.closed = id == 0;
    if (id != 0) w.copies = 1;
    (void)write_exclude_record(id, chosen);
    return id == 0;
}

qvweb::ApiReply get_apps() {
    SoundEnv& env = sound_env();
    // Answered before the tool is run, so nothing is listed while inspection is not allowed.
    if (!env.inspection_allowed()) return reply(200, "{\"locked\":1,\"apps\":[]}");
    std::string raw;
    std::vector<SoundAppPair> pairs;
    if (!list_sound_apps(raw, pairs))
        return reply(503, "{\"error\":\"Couldn't list the apps playing sound. Try again.\"}");
    const std::uint64_t now = env.tick();
    // post_choice looks up the process id here, so this is replaced on every successful listing,
    // even an empty one.
    last_app_list() = LastAppList{pairs, now};
    const std::string chosen = setup_prefs().audio_exclude_exe;

    std::string apps;
    int entries = 0;
    const std::size_t open = raw.find('[');
    const std::size_t close = raw.rfind(']');
    // Walks the raw text again because the pairs carry no peak and hold one entry per process,
    // while the reply needs one per listed object. Up to 32 accepted entries are sent; skipped
    // ones do not count. Without a "[" the first search starts past the end and the list stays
    // empty.
    for (std::size_t at = open; entries < 32;) {
        const std::size_t lb = raw.find('{', at);
        if (lb == std::string::npos || lb > close) break;
        const std::size_t rb = raw.find('}', lb);
        if (rb == std::string::npos || rb > close) break;
        at = rb + 1;
        const std::string_view obj = std::string_view(raw).substr(lb, rb - lb + 1);
        const std::string exe = json_field_str(obj, "exe");
        if (!offered(exe)) continue;
        double peak = listed_peak(obj);
        if (!chosen.empty() && equals_nocase(chosen, exe)) {
            std::lock_guard lock(sighting_lock());
            // Uses the peak as listed, before the clamp below; from 0.01 up the program counts as
            // heard.
            chosen_app_sighting() = AppSighting{exe, now, endpoint_watch_count(), peak >= 0.01};
        }
        peak = std::clamp(peak, 0.0, 1.0);
        char num[32];
        std::snprintf(num, sizeof num, "%.4f", peak);
        if (entries++ > 0) apps += ',';
        apps += "{\"exe\":\"" + json_escape_drop_ctl(exe) + "\",\"label\":\"" + json_escape_drop_ctl(app_label(exe)) +
                "\",\"peak\":" + num + "}";
    }

    bool closed = false;
    // `closed` is 1 just in the reply that notices the closing: follow_target then sets the target
    // to 0, and the next call returns early on that.
    if (!chosen.empty()) {
        std::lock_guard lock(keep_off_watch_lock());
        closed = follow_target(pairs, chosen);
    }
    return reply(200, "{\"locked\":0,\"apps\":[" + apps + "],\"closed\":" + (closed ? "1" : "0") + "}");
}

// Moves the running session to the new choice (target `id`, 0 none).
// Caller holds keep_off_watch_lock().
void apply_choice(std::uint32_t id, const std::string& name, bool open, bool clearing) {
    KeepOffWatch& w = keep_off_watch();
    // Clearing leaves the copies count alone. The epoch below moves on even without an armed
    // watch; the remaining steps need one.
    if (!clearing) w.copies = open ? 1 : 0;
    ++w.epoch;
    if (!w.armed) return;
    // Picking the process that is already the target keeps its tags and watched ids; another id
    // drops them, since they belong to the old process.
    if (clearing ? w.target != 0 : id != w.target) {
        w.tag = w.start_tag = 0;
        w.watched.clear();
    }
    set_target(w, id, open);
    (void)write_exclude_record(id, name);
}

qvweb::ApiReply post_choice(std::string_view body) {
    SoundEnv& env = sound_env();
    const std::string exe = json_field_str(body, "exe");
    SetupPrefs& prefs = setup_prefs();
    // A missing or empty name clears the choice. This comes before the checks for sound roles and
    // inspection, so clearing works even when picking would be refused.
    if (exe.empty()) {
        // Changes go into a copy that replaces the shared preferences after a successful save; on
        // failure the running values still match the stored ones.
        SetupPrefs copy = prefs;
        copy.audio_exclude_exe.clear();
        copy.audio_exclude_pid = 0;
        copy.audio_exclude_mode = "hide";
        if (!copy.save()) return reply(500, "{\"error\":\"Could not save your choice\"}");
        prefs = copy;
        routing_record_reset();
        std::lock_guard lock(keep_off_watch_lock());
        apply_choice(0, "", false, true);
        return reply(200, "{\"ok\":1}");
    }
    if (sound_roles_set(prefs))
        return reply(409, "{\"code\":\"roles\",\"error\":\"Use either Sound channels or Keep apps off, not both.\"}");
    if (!offered(exe)) return reply(400, "{\"error\":\"Pick an app from the list.\"}");
    if (!env.inspection_allowed()) return reply(409, "{\"locked\":1,\"error\":\"Close the game to pick an app.\"}");
    // Presence is checked apart from the value: a body without "mode" keeps the stored mode, while
    // an empty "mode" is refused.
    const bool has_mode = body.find("\"mode\":") != std::string_view::npos;
    const std::string mode = json_field_str(body, "mode");
    if (has_mode && mode != "hide" && mode != "track") return reply(400, "{\"error\":\"mode\"}");

    const LastAppList& list = last_app_list();
    const std::uint64_t now = env.tick();
    // The list counts for up to 60000 ticks: taken at 100000, it is used at 160000 but not at
    // 160001. The `now >= taken` test keeps the unsigned subtraction from wrapping. With an old
    // list, or a program not in it, the id is 0 and the choice is still saved by name.
    const std::uint32_t id =
        list.taken != 0 && now >= list.taken && now - list.taken <= 60000 ? find_app_pid(list.pairs, exe) : 0;
    const bool open = id != 0;
    SetupPrefs copy = prefs;
    copy.audio_exclude_exe = exe;
    copy.audio_exclude_pid = id;
    // Compared before `prefs` is overwritten below, or the old mode would be lost.
    const bool mode_changed = has_mode && mode != prefs.audio_exclude_mode;
    if (has_mode) copy.audio_exclude_mode = mode;
    if (!copy.save()) return reply(500, "{\"error\":\"Could not save your choice\"}");
    prefs = copy;
    routing_record_reset();
    bool armed = false;
    {
        std::lock_guard lock(keep_off_watch_lock());
        // Read under the same lock as the change, so the reply describes the watch that
        // apply_choice acted on.
        armed = keep_off_watch().armed;
        apply_choice(id, exe, open, false);
    }
    // An armed watch takes a new program at once but not a new mode, which answers "next" unless
    // liveness is `gone`.
    const bool now_applies = (armed && !mode_changed) || env.liveness() == Liveness::gone;
    const char* o = open ? "1" : "0";
    return reply(200, std::string("{\"ok\":1,\"open\":") + o + ",\"copies\":" + o + ",\"applies\":\"" +
                          (now_applies ? "now" : "next") + "\"}");
}

}  // namespace

qvweb::ApiReply exclude_apps_api(std::string_view method, std::string_view body) {
    // Refused before the main lock is taken, so a wrong method does not wait for a running
    // request.
    if (method != "GET" && method != "POST") return reply(405, "{\"error\":\"method\"}");
    MainLock lock;
    return method == "GET" ? get_apps() : post_choice(body);
}

qvweb::ApiReply audioapps_api(bool legacy_tools_allowed) {
    MainLock lock;
    if (!legacy_tools_allowed) return reply(200, "{\"apps\":[]}");
    const std::string raw = sound_env().run_tool({"--list-apps"});
    const std::size_t open = raw.find('[');
    const std::size_t close = raw.rfind(']');
    // Output without a bracketed list gives an empty list with status 200, unlike the 503 of
    // get_apps.
    if (open == std::string::npos || close == std::string::npos || close < open) return reply(200, "{\"apps\":[]}");
    // The tool's array is passed on as it stands, without the name filter and entry limit of
    // get_apps.
    return reply(200, "{\"apps\":" + raw.substr(open, close - open + 1) + "}");
}

}  // namespace qv
