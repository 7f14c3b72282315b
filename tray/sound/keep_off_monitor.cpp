/*
 * Follows the chosen program from a background thread and writes a new record when its process
 * changes. A round copies what it needs under the locks, lets them go for the slow scan, then
 * locks the watch again and applies the result only if epoch and session are unchanged. Without an
 * armed session it tries to take over the one a running sender reports, and when the sender is
 * gone it ends the session. Scans are spaced out by time, and further apart while a game holds
 * them back.
 */
#include "tray/sound/keep_off_monitor.h"

#include <chrono>
#include <thread>

#include "common/files/file_read.h"
#include "common/json/json_fields.h"
#include "platform/process/thread_start.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/sound/keep_off.h"
#include "tray/sound/keep_off_takeover.h"
#include "tray/sound/sound_env.h"

namespace qv {

namespace {

// What step one notes under both locks.
struct Noted {
    // Copies, not references, because the watch and the preferences may change once the locks are
    // released.
    std::string name;
    bool armed = false;
    bool follow = false;
    std::uint32_t hint = 0;
    std::uint64_t epoch = 0;
    std::string session;
    std::uint64_t review_deadline = 0;
};

Noted note_round() {
    Noted n;
    MainLock main;
    const SetupPrefs& prefs = setup_prefs();
    n.name = prefs.audio_exclude_exe;
    const std::uint32_t chosen_pid = prefs.audio_exclude_pid;
    std::lock_guard lock(keep_off_watch_lock());
    KeepOffWatch& w = keep_off_watch();
    n.armed = w.armed;
    n.follow = w.open && w.target != 0;
    // Until a target is known, the pid saved with the choice serves as the hint.
    n.hint = w.target != 0 ? w.target : chosen_pid;
    n.epoch = w.epoch;
    n.session = w.session;
    n.review_deadline = w.review_deadline;
    // A failed write is tried again each round. The retry gets a new generation but leaves the
    // epoch alone, so this round's scan stays valid.
    if (w.armed && w.write_failed) (void)write_exclude_record(w.target, w.last_name);
    return n;
}

// Not armed, a program chosen: a sender that runs the keep-off watch of an
// earlier tray (this one was restarted while it ran) is fed from now on, as
// if this tray had started it.
void take_over_running_watch(const Noted& n) {
    SoundEnv& env = sound_env();
    if (n.name.empty()) return;
    const std::string status = env.sender_status();
    if (json_field_str(status, "exclude_session").empty()) return;
    if (env.liveness() != Liveness::alive || !env.status_fresh(status, true)) return;
    // The file is read without the watch lock, so the epoch noted earlier goes along: if a Start
    // opened a session meanwhile, the takeover is refused.
    const std::string last = read_file_head(env.folder() / "exclude-pid.txt");
    (void)take_over_keep_off(status, n.name, last, n.epoch, env.inspection_allowed());
}

}  // namespace

void keep_off_monitor_round(KeepOffMonitor& m, std::uint64_t now) {
    SoundEnv& env = sound_env();
    const Noted n = note_round();
    if (!n.armed) {
        take_over_running_watch(n);
        return;
    }
    // A new session must not inherit the old pacing, so its first scan runs at once unless
    // inspection is refused.
    if (n.session != m.last_session) {
        m.last_session = n.session;
        m.scanned = false;
        m.game_flag = false;
    }
    if (env.liveness() == Liveness::gone) {
        exclude_watch_reset();
        return;
    }

    const bool inspect = env.inspection_allowed();
    std::int64_t sender_state = -1;
    if (inspect) {
        sender_state = json_field_int(env.sender_status(), "exclude_state");
        const bool urgent = sender_state == 4 || (n.review_deadline != 0 && now < n.review_deadline);
        // The added 100 ms absorbs timer jitter: 1900 ms after the last scan already passes the
        // 2000 ms limit, and 900 ms the urgent one.
        if (m.scanned && (now - m.last_scan) + 100 < (urgent ? 1000u : 2000u)) return;
        const bool hold = m.game_flag || env.game_in_front();
        keep_off_watch().game_hold.store(hold);
        // While a game holds scans back, even urgent ones wait for about 10 seconds; with the 250
        // ms allowance, 9750 ms is enough.
        if (m.scanned && hold && (now - m.last_scan) + 250 < 10000) return;
    }

    FamilyScan scan;
    // With no program chosen, an empty result counts as a real answer, so a target left over is
    // dropped below.
    bool seen = n.name.empty();
    bool walk_up = false;
    if (inspect && !n.name.empty()) {
        if (app_family_scan(n.name, n.hint, n.follow, scan)) seen = scan.seen;
        walk_up = n.follow;
        // The followed process is gone, so any other instance of the program is looked for,
        // without a hint.
        if (seen && n.follow && scan.result == 0) {
            scan = FamilyScan{};
            if (app_family_scan(n.name, 0, false, scan)) seen = scan.seen;
            walk_up = false;
        }
        m.last_scan = now;
        m.scanned = true;
        // A failed snapshot says nothing about games, so the earlier flag stays.
        if (seen) m.game_flag = scan.known_game;
    }
    const std::uint32_t result = inspect ? scan.result : 0;

    std::lock_guard lock(keep_off_watch_lock());
    KeepOffWatch& w = keep_off_watch();
    if (w.epoch != n.epoch || w.session != n.session) return;
    if (n.follow && (!w.open || w.target != n.hint)) return;
    if (inspect && seen) {
        w.copies = scan.copies;
        if (n.follow && walk_up && result != 0 && result != n.hint && w.armed && w.target != 0 &&
            result != w.target) {
            // The target has a same-named ancestor: keep off the whole family from its top.
            w.start_tag = 0;
            w.open = false;
            w.closed = false;
            w.target = result;
            w.tag = scan.tag;
            w.watched = scan.watched;
            (void)write_exclude_record(w.target, n.name);
            w.lost_rewrite = 0;
            return;
        }
        if (result != 0 && result == w.target) w.watched = scan.watched;
    }
    const std::uint32_t old_target = w.target;
    // After a Start the tag is still 0 and the one seen then is in start_tag, so a pid reused
    // since the Start is noticed too.
    const std::uint32_t old_tag = w.tag != 0 ? w.tag : w.start_tag;
    if (w.reopen_kind != 0 && now >= w.reopen_deadline) w.reopen_kind = 0;

    bool loss_check = false;
    if (w.armed && (!inspect || !seen)) {
        w.was_unchecked = true;
    } else if (w.armed) {
        bool changed = false;
        auto reopen = [&] {
            // After a time without inspection the window lasts 10 minutes instead of 15 seconds.
            w.reopen_kind = w.was_unchecked ? 2 : 1;
            w.reopen_deadline = now + (w.reopen_kind == 2 ? 600000 : 15000);
        };
        auto switch_target = [&] {
            w.open = false;
            w.start_tag = 0;
            changed = true;
            // For the next 15 seconds this makes scans urgent, so a further change is found
            // sooner.
            w.review_deadline = now + 15000;
        };
        if (result == w.target && w.target != 0) {
            // The same pid under a different parent is another instance. Target 500 with tag 40
            // that now scans as tag 72 is handled as a reopened program and gets a new record.
            if (scan.tag != 0 && old_tag != 0 && scan.tag != old_tag) {
                reopen();
                w.tag = scan.tag;
                switch_target();
            } else if (scan.tag != 0 && w.tag == 0) {
                w.start_tag = 0;
                w.tag = scan.tag;
                // Nothing moved, but a record is sent again to end the unchecked spell.
                changed = true;
            } else if (w.was_unchecked && scan.tag != 0) {
                changed = true;
            }
        } else if (result != w.target) {
            if (w.target == 0) w.closed = false;
            if (result == 0) w.closed = true;
            // Only a direct move from one process to another opens a window. If the program was
            // first seen closed, the target is 0 by now and its return is a fresh find.
            if (w.target != 0 && result != 0) {
                reopen();
                w.closed = false;
            }
            w.target = result;
            w.tag = result != 0 ? scan.tag : 0;
            switch_target();
        }
        w.unchecked = false;
        w.was_unchecked = false;
        if (changed) {
            // Learning the tag for the first time is not a change: start_tag 40 becoming tag 40
            // writes a record but leaves the count alone.
            if (w.target != old_target || (old_tag != 0 && w.tag != old_tag)) keep_off_change_count().fetch_add(1);
            w.watched = w.target != 0 ? scan.watched : std::vector<std::uint32_t>{};
            (void)write_exclude_record(w.target, n.name);
            w.lost_rewrite = 0;
            return;
        }
        loss_check = true;
    } else {
        loss_check = inspect;
    }

    if (loss_check && inspect && seen && w.lost_rewrite == 0) {
        // The sender reports state 4 although the process still runs, so the record is written
        // once more. The mark then makes the next such scan only clear it, which limits rewrites
        // to every second scan.
        if (w.target != 0 && w.target == result && sender_state == 4) {
            (void)write_exclude_record(w.target, n.name);
            w.lost_rewrite = w.target;
        }
        return;
    }
    w.lost_rewrite = 0;
}

bool start_keep_off_monitor() {
    return qvplat::start_detached_thread("keep-off", [] {
        // Only this thread uses the monitor's own state, so it needs no lock.
        KeepOffMonitor m;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            keep_off_monitor_round(m, sound_env().tick());
        }
    });
}

}  // namespace qv
