/*
 * Builds the one Tray with real hooks (clock, pairing file, start, player), and hands it to the
 * web API and the tray's check hooks as lambdas that fetch it when called. A web request arrives
 * at soundcheck_route, which either holds the main lock for the whole operation or passes a
 * PauseEnv that takes the lock in short pieces. The Sender's state comes from sender_control() and
 * must be read under the main lock. The manager's own threads reach it through try_snapshot, which
 * never waits for that lock.
 */
#include "checks/soundcheck_glue.h"

#include "common/files/data_folder.h"
#include "common/time.h"
#include "common/process/tray_shared.h"
#include "link/pair_file.h"
#include "platform/system/clock.h"
#include "tray/check_hooks.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/supervise/sender_control.h"
#include "tray/resume/stop_gen.h"
#include "tray/tray_flags.h"
#include "tray/ui/tray_commands.h"
#include "web/ui_api.h"

namespace qvsoundplay {
namespace {

std::int64_t mono_ms() { return static_cast<std::int64_t>(qvplat::tick_count_ms()); }

// The snapshot for the manager's own threads: only when the main lock is free
// at once, so that a busy tray gives an invalid snapshot instead of a wait.
SoundcheckSnapshot try_snapshot() {
    // The rank is entered before the attempt and left on both outcomes, so enter and leave stay
    // paired even when the lock was busy.
    qv::lock_rank_enter(qv::LockRank::main);
    std::unique_lock<std::mutex> lock(qv::tray_main_lock(), std::try_to_lock);
    SoundcheckSnapshot s;
    if (lock.owns_lock()) {
        s = soundcheck_snapshot();
        s.valid = true;
        lock.unlock();
    }
    qv::lock_rank_leave(qv::LockRank::main);
    return s;
}

// The caller holds the main lock, so the ledger's counts and the snapshot belong to the same
// moment.
TrayFacts tray_facts() {
    qv::SenderControl& c = qv::sender_control();
    TrayFacts f;
    f.restartable = c.ledger.restartable;
    f.snapshot = soundcheck_snapshot();
    f.last_start_body = c.ledger.restart_body;
    f.stop_count = c.ledger.stop_count;
    f.spawns = c.ledger.spawn;
    f.tray_run = c.tray_run;
    return f;
}

PauseEnv pause_env() {
    PauseEnv env;
    env.under_main_lock = [](const std::function<void(const TrayFacts&)>& fn) {
        qv::MainLock lock;
        fn(tray_facts());
    };
    // soundcheck_pause calls this between two holdings of the main lock, not inside one. The
    // reply's text is dropped and only the status goes back.
    env.stop = [](const std::string& body) {
        std::int32_t status = 200;
        (void)qvweb::ui_api("POST", "/api/stop", body, status);
        return static_cast<int>(status);
    };
    env.save = [](std::int64_t stop_gen) {
        // A pause that cannot be kept only does not survive a restart.
        (void)write_soundcheck_paused(soundcheck_paused_path(), stop_gen, qv::filetime_ms());
    };
    return env;
}

}  // namespace

SoundcheckSnapshot soundcheck_snapshot() {
    qv::SenderControl& c = qv::sender_control();
    SoundcheckSnapshot s;
    // A stop that is still pending does not count as idle, even when the ledger is no longer
    // restartable.
    s.idle = !c.ledger.restartable && !qv::tray_flags().stop_pending.load();
    s.sender_gone = qv::sender_liveness() == qv::Liveness::gone;
    s.stop_count = c.ledger.stop_count;
    s.stop_gen = qv::stop_gen_store().read();
    // The kid stays empty while the tray quits, while a cloud pair is selected or when nothing is
    // paired, and may_pause refuses an empty kid. Only the kid is needed here, so the secret is
    // wiped at once.
    if (!c.tray_quitting.load() && qv::selected_cloud_pair_id().empty()) {
        qvlink::Pairing p = qvlink::load_pairing();
        if (p.paired) s.kid = p.kid;
        p.wipe_secret();
    }
    return s;
}

std::filesystem::path soundcheck_paused_path() { return qv::data_folder() / "soundcheck-paused.txt"; }

Tray& soundcheck_tray() {
    static Tray* tray = [] {
        Tray::Hooks h;
        h.take_snapshot = try_snapshot;
        h.now_ms = mono_ms;
        h.read_pairing = [] { return qvlink::load_pairing(); };
        h.start_sending = [](const std::string& body) { qv::api_start_from_soundcheck(body); };
        return new Tray(std::move(h), new WasapiPlayer());
    }();
    return *tray;
}

qvweb::ApiReply soundcheck_route(const qvweb::ApiRequest& r) {
    qvweb::ApiReply reply;
    Tray& tray = soundcheck_tray();
    if (r.path == "begin" || r.path == "play") {
        // Taken and used in one holding of the main lock.
        qv::MainLock lock;
        // This snapshot reads directly instead of using try_snapshot: the lock is already held by
        // this thread, and trying a std::mutex again from its owner is undefined.
        reply.body = soundcheck_api(tray, r.method, r.path, r.body, reply.status, [] {
            SoundcheckSnapshot s = soundcheck_snapshot();
            s.valid = true;
            return s;
        });
        return reply;
    }
    // The main lock must not be held here, because the PauseEnv takes it itself and would
    // otherwise deadlock.
    reply.body = soundcheck_api(tray, r.method, r.path, r.body, reply.status, {}, pause_env());
    return reply;
}

void fill_soundcheck_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    s.soundcheck = soundcheck_route;
    s.soundcheck_cancel = [] { soundcheck_tray().cancel(); };
    qv::TrayCheckHooks& h = qv::tray_check_hooks();
    h.stop_playback = [] { soundcheck_tray().stop_playback(); };
    h.sound_paused = [](bool idle, std::uint64_t stops, std::int64_t gen) {
        return soundcheck_tray().may_resume(idle, stops, gen);
    };
    h.restore_pause = [](std::int64_t gen, std::uint64_t stops) { soundcheck_tray().restore_pause(gen, stops); };
    h.cancel = [] { soundcheck_tray().cancel(); };
    h.shutdown = [] { soundcheck_tray().shutdown(); };
}

}  // namespace qvsoundplay
