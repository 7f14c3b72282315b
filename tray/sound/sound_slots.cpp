/*
 * Connects the tray's sound code to the web server, the sender command line and two background
 * services. Filling a slot stores a callable and runs nothing yet; settings are read when it is
 * called, so replies follow later changes. The sender line differs in part: its send-sound choice
 * is read once while it is filled, and its routing and session are looked up later through
 * callables. The device watch supplies the change count that sound_env keeps.
 */
#include "tray/sound/sound_slots.h"

#include <memory>

#include "audio/mic_mix.h"
#include "capture/anticheat.h"
#include "common/files/data_folder.h"
#include "platform/audio/sound_capture.h"
#include "tray/lock_rank.h"
#include "tray/supervise/sender_command_line.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/sound/exclude_apps.h"
#include "tray/sound/exclude_status.h"
#include "tray/sound/keep_off.h"
#include "tray/sound/keep_off_monitor.h"
#include "tray/sound/local_levels.h"
#include "tray/sound/send_sound.h"
#include "tray/sound/sound_env.h"
#include "tray/tray_print.h"
#include "web/api_slots.h"

namespace qv {

namespace {

qvweb::ApiReply json(int status, std::string body) { return {status, "", std::move(body), ""}; }

}  // namespace

void fill_sound_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    s.exclude_apps = [](const qvweb::ApiRequest& r) { return exclude_apps_api(r.method, r.body); };
    s.audioapps = [](const qvweb::ApiRequest&) { return audioapps_api(qvcap::legacy_window_tools_allowed()); };
    s.soundpick = [](const qvweb::ApiRequest& r) { return soundpick_api(data_folder(), r.body); };
    s.audio_endpoints = [](const qvweb::ApiRequest&) { return audio_endpoints_api(); };
    s.local_levels = [](const qvweb::ApiRequest&) { return json(200, local_levels_api()); };
    s.mic_mix = [](const qvweb::ApiRequest& r) {
        // mic_mix_api receives this to set, so it must run before the reply is built.
        int status = 200;
        std::string body = qvaudio::mic_mix_api(r.method, r.body, status);
        return json(status, std::move(body));
    };
    s.state.mic_mix = [] { return qvaudio::mic_mix_json(qvaudio::read_mic_mix_tray(), 0); };
    s.state.send_sound = [] { return load_send_sound(data_folder()); };
    s.state.roles_missing = [](const qvweb::StateContext& c) { return roles_missing_list(c.status_text); };
    s.state.exclude = [](const qvweb::StateContext& c) {
        // The document's own copy, read with the Sender members; a fresh
        // one under the main lock only when the document has none.
        const SetupPrefs* copy = c.prefs ? std::any_cast<SetupPrefs>(c.prefs) : nullptr;
        // Filled and used just when there is no copy, which includes a prefs value of another
        // type, as any_cast then gives null.
        SetupPrefs prefs;
        if (copy == nullptr) {
            // Held for the copy alone; the reply is built after it is released.
            MainLock lock;
            prefs = setup_prefs();
        }
        // A nonzero probe answer locks, whatever its sign.
        const bool locked = qvcap::anticheat_safe_active() || qvcap::anticheat_probe_cached(false) != 0;
        return exclude_state_json(copy ? *copy : prefs, c.status_text, c.running, locked, c.fresh,
                                  sound_env().tick());
    };
}

void fill_sound_line_state(SenderLineState& state) {
    const SendSound sound = load_send_sound(data_folder());
    state.send_sound_desktop = sound.desktop;
    state.send_sound_apps = sound.apps;
    state.resolve_sound_routing = [](const SetupPrefs& prefs) { return resolve_sound_routing(prefs); };
    state.exclude_watch_reset = [] { exclude_watch_reset(); };
    state.exclude_session_now = [] { return tray_exclude_session(); };
}

void register_endpoint_watch() {
    static std::unique_ptr<qvplat::DefaultEndpointWatch> watch;
    if (watch) return;
    // Set before the watch exists, so a change reported while it registers counts up from 1 to 2
    // and is not overwritten.
    set_endpoint_watch_count(1);
    watch = std::make_unique<qvplat::DefaultEndpointWatch>(
        [](const std::string&) { set_endpoint_watch_count(endpoint_watch_count() + 1); });
}

void start_sound_monitor() {
    if (!start_keep_off_monitor()) tray_print("tray: could not start the thread keep-off\n");
}

}  // namespace qv
