// The Music check's local evidence and probes, as the tray reads them.
#include <memory>

#include "checks/check_runners.h"
#include "checks/music_evidence_rules.h"
#include "common/json/json_fields.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/supervise/sender_command_line.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/sound/app_list.h"
#include "tray/sound/keep_off.h"
#include "tray/sound/music_evidence.h"
#include "tray/sound/sound_env.h"

namespace qvchecks {

// Collects the facts that app_fingerprint turns into evidence. The Sender's status is read and
// judged before MainLock is taken, which keeps that work outside the lock.
qvmcrun::Evidence musiccheck_evidence() {
    const std::string status = qv::read_sender_status();
    const bool usable = !status.empty() && status != "null" &&
                        qv::sender_status_fresh(status, qv::sender_liveness() != qv::Liveness::gone);
    const bool sending = usable && qv::json_field_int(status, "sending") == 1;
    qv::MainLock lock;
    // prefs is used by reference up to the return, so the lock is held to the end of the function.
    const qv::SetupPrefs& prefs = qv::setup_prefs();
    const bool browser = qv::is_browser_exe(prefs.audio_exclude_exe);
    // Without a fresh status that says sending, the state is 0 and not a leftover value.
    const int exclude_state = sending ? static_cast<int>(qv::json_field_int(status, "exclude_state")) : 0;
    const bool own_track = prefs.audio_exclude_mode == "track" && qv::keep_apps_off_allowed(prefs);
    const std::string session = qv::tray_exclude_session();
    const std::uint64_t watch_generation = qv::keep_off_change_count().load();
    const std::uint64_t choice_generation = qv::routing_generation().load();
    return qv::app_fingerprint(qv::endpoint_watch_count(), prefs.audio_exclude_exe, choice_generation,
                               watch_generation, session, sending, own_track, exclude_state, browser);
}

bool music_app_playing() {
    std::string program;
    {
        qv::MainLock lock;
        // The name is copied so that the lock can be released before the sound apps are listed.
        program = qv::setup_prefs().audio_exclude_exe;
    }
    if (program.empty()) return false;
    std::string raw;
    std::vector<qv::SoundAppPair> pairs;
    // A failed listing gives the same answer as a silent app, so false does not prove silence.
    if (!qv::list_sound_apps(raw, pairs)) return false;
    return app_list_playing(raw, program);
}

bool check_link_probe(const std::string& request) {
    // A session of its own: the run's link may be in use by a new run.
    LinkState st;
    std::string text;
    bool ok = link_connect(st, text, "", {});
    // The request is sent only over a link that connected. The reply's content is not examined;
    // the result tells whether the exchange worked.
    if (ok) {
        st.reply_wait_ms = reply_wait_ms;
        std::string reply;
        ok = link_send_and_wait(st, request, reply, {});
    }
    // Runs after a failed connect or exchange too, so each path ends with the link closed.
    link_close(st);
    return ok;
}

}  // namespace qvchecks
