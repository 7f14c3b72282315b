/*
 * Routes API calls into the tray and builds its block of the state document. Filling the slots
 * only stores the functions; they look up the tray's state when called. tray_control takes the
 * main lock once, runs the resume upkeep, collects status, ledger, flags and preferences, and
 * writes the JSON after release. A poll is therefore not a pure read: it can arm the resume
 * marker, retry a failed disarm or run a deferred settle.
 */
#include "tray/tray_slots.h"

#include "common/process/tray_shared.h"
#include "link/pair_file.h"
#include "tray/api/fill_routes.h"
#include "tray/check_hooks.h"
#include "tray/prefs/autostart.h"
#include "tray/supervise/liveness.h"
#include "tray/preview/camera_session.h"
#include "tray/preview/preview_slots.h"
#include "tray/resume/resume.h"
#include "tray/routes.h"
#include "tray/supervise/sender_control.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/sound/sound_slots.h"
#include "tray/supervise/start_stop.h"
#include "tray/resume/stop_gen.h"
#include "tray/tray_flags.h"
#include "web/api_slots.h"

namespace qv {
namespace {

// Carries over only the status and body; the other two reply fields stay empty.
qvweb::ApiReply from(const RouteReply& r) { return qvweb::ApiReply{r.status, "", r.body, ""}; }

// The per-poll upkeep of the resume marker, under the main lock.
void resume_upkeep(SenderControl& c) {
    TrayFlags& flags = tray_flags();
    // The child lock is taken inside the main lock here, and wait(0) only polls, so a running
    // child does not hold up either lock.
    const bool child_running = [&c] {
        std::lock_guard guard(c.child_lock);
        return c.child && !c.child->wait(0);
    }();
    // A negative spawn generation never matches: -1 on both sides does not count as unchanged.
    const bool gen_unchanged = c.spawn_stop_gen >= 0 && c.spawn_stop_gen == stop_gen_store().read();
    const ResumeAction a = start_resume_action(flags.resume_rearm_spawn.load(), c.ledger.spawn, child_running,
                                               gen_unchanged, flags.resume_disarm_failed.load());
    if (a.action == 1) {
        // The rearm request is cleared only once arming succeeds; otherwise it stays set and the
        // next poll decides again.
        if (arm_resume(c.running_card.load(), true, c.spawn_stop_gen, 0)) flags.resume_rearm_spawn.store(0);
    } else {
        if (a.drop_rearm) flags.resume_rearm_spawn.store(0);
        if (a.action == 2) (void)retry_resume_disarm(0, false);
    }
    // The start-up check that found the transition lock busy runs again.
    if (flags.settle_deferred.load()) (void)settle_resume_files(0);
}

// The Sender, ledger, resume and stop members, read in one holding of the
// main lock so that they agree with each other.
void read_under_main_lock(SenderControl& c, TrayFlags& flags, qvweb::TrayControl& t) {
    // Comes first so that the flags copied further down already show what this upkeep changed.
    resume_upkeep(c);
    std::string s;
    const Liveness live = sender_liveness(s);
    t.liveness = live;
    // The text "null" leaves status_text at its default.
    if (s != "null") t.status_text = s;
    t.status_fresh = sender_status_fresh(s, live != Liveness::gone);
    t.exit_missing_parts = c.exit.missing_parts.load();
    t.exit_no_encoder = c.exit.no_encoder.load();
    t.exit_no_window_capture = c.exit.no_window_capture.load();
    t.exit_no_lease = c.exit.no_lease.load();
    t.stop_count = c.ledger.stop_count;
    t.spawn_epoch = c.ledger.spawn_epoch;
    t.spawn = c.ledger.spawn;
    t.stop_acks = c.ledger.acks();
    t.tray_run = c.tray_run;
    t.resume_disarm_failed = flags.resume_disarm_failed.load();
    t.resume_rearm_spawn = flags.resume_rearm_spawn.load();
    t.stop_pending = flags.stop_pending.load();
    t.gen_failed = flags.gen_failed.load();
    if (const auto& paused = tray_check_hooks().sound_paused) {
        // Idle needs both: nothing restartable in the ledger and no Stop still pending.
        const bool idle = !c.ledger.restartable && !flags.stop_pending.load();
        t.sound_paused = paused(idle, c.ledger.stop_count, stop_gen_store().read());
    }
}

qvweb::TrayControl tray_control() {
    SenderControl& c = sender_control();
    TrayFlags& flags = tray_flags();
    qvweb::TrayControl t;
    SetupPrefs prefs;
    {
        MainLock lock;
        read_under_main_lock(c, flags, t);
        // Taken in the same holding as the ledger, so the preferences and the Sender's state
        // belong to one moment.
        prefs = setup_prefs();
    }
    // Written out after the lock: other polls wait on it meanwhile.
    t.inputs_json = SetupPrefs::to_json(prefs, true, false);
    t.prefs_json = SetupPrefs::to_json(prefs, false, false);
    t.setup_done = prefs.setup_done;
    // Moved last, because the lines above still read prefs.
    t.prefs = std::move(prefs);
    return t;
}

}  // namespace

void fill_tray_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    s.start = start_sender;
    s.stop = stop_sender;
    s.prefs = [](const qvweb::ApiRequest& r) { return from(route_prefs(r.method, r.body)); };
    s.personal_pick = [](const qvweb::ApiRequest& r) { return from(route_personal_pick(r.method, r.body)); };
    s.autostart = [](const qvweb::ApiRequest& r) { return from(route_autostart(r.method, r.body)); };
    s.state.tray_control = tray_control;
    s.state.current_pairing = [](qvlink::Pairing& out, bool& cloud_selected) {
        qvlink::Pairing p = qvlink::current_pairing(&cloud_selected);
        // Assigned before the wipe; the other order would hand out a pairing without its secret.
        out = p;
        p.wipe_secret();
        return true;
    };
    s.state.legacy_window_tools = [] { return sender_control().legacy_window_capture.load(); };
    s.state.autostart_available = [] { return autostart_entry().available(); };
    s.state.autostart_on = [] { return autostart_on(autostart_entry()); };
    set_prefs_hooks(PrefsHooks{[] { return sender_liveness(); }, qvpvhost::camera_epoch_bump});
    qvpvhost::fill_preview_slots();
    fill_sound_slots();
    fill_link_and_tool_slots();
}

}  // namespace qv
