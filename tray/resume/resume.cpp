/*
 * Arms and disarms resume after a restart, and builds the body of the tray's own Starts. The
 * operations that change resume files take the transition lock first and compare the Start's
 * generation with the stored one where a newer Stop could have come in. Their results go into the
 * tray flags, from which failed work can be retried. The give-up path takes the tray main lock
 * before the transition lock.
 */
#include "tray/resume/resume.h"

#include <mutex>

#include "common/files/data_folder.h"
#include "common/files/file_read.h"
#include "common/json/json_fields.h"
#include "common/process/tray_shared.h"
#include "platform/files/files.h"
#include "tray/resume/resume_disk.h"
#include "tray/resume/resume_text.h"
#include "tray/resume/stop_gen.h"
#include "tray/tray_flags.h"
#include "tray/tray_print.h"
#include "tray/resume/transition_lock.h"

namespace qv {

bool resume_due(std::int64_t gen) { return ResumeDisk().should_resume(gen); }

bool arm_resume(bool card, bool force, std::int64_t gen, std::uint32_t timeout_ms) {
    TrayFlags& flags = tray_flags();
    TransitionLockHold lock(data_folder(), timeout_ms);
    if (!lock.locked()) {
        tray_print("Start: the transition lock is busy: resume after a restart not armed yet\n");
        return false;
    }
    StopGen& store = stop_gen_store();
    // The generation is compared under the lock: if the Start holds 7 and a Stop has written 8,
    // the Start is out of date and must not arm. The re-arm is dropped too, whereas a busy lock
    // above leaves it for another try.
    if (gen < 0 || gen != store.read()) {
        tray_print("Start: a Stop came from this user's Quorvane since this Start: resume after a restart not armed\n");
        flags.resume_rearm_spawn.exchange(0);
        return false;
    }
    ResumeDisk disk;
    const qvresume::ArmResult armed = qvresume::arm_resume_files(disk, card, force, gen);
    // The file now belongs to this Start, so an earlier failed disarm no longer matters.
    if (armed.display_written) flags.resume_disarm_failed.exchange(false);
    // Clearing the stop file may have erased the mark of a Stop that came during arming. A changed
    // generation shows this, and the files are marked stopped again.
    if (armed.stop_cleared && gen != store.read()) {
        tray_print("Start: a Stop came from another session while arming: stopped again (no resume)\n");
        flags.resume_rearm_spawn.exchange(0);
        (void)disk.mark_stopped();
        return false;
    }
    // Both are needed: with a failed write, the check could have passed on an older display file.
    const bool verified = armed.display_written && armed.verified;
    if (!verified) {
        const char* why = !force ? "an automatic start never clears a Stop"
                          : !armed.display_written
                              ? "resume-display.txt could not be written"
                              : "resume-stop.txt or a stopped resume-mode.txt could not be cleared";
        tray_print(std::string("Start: resume after a restart is not armed (") + why + ")\n");
    }
    return verified;
}

bool settle_resume_files(std::uint32_t timeout_ms) {
    TrayFlags& flags = tray_flags();
    TransitionLockHold lock(data_folder(), timeout_ms);
    if (!lock.locked()) {
        flags.settle_deferred.exchange(true);
        return false;
    }
    const bool settled = ResumeDisk().settle_stop();
    flags.settle_deferred.exchange(false);
    flags.resume_disarm_failed.exchange(!settled);
    if (!settled) tray_print("resume: could not disarm resume-display.txt; this build will not resume it\n");
    // True says the lock was taken, not that the disarm worked; that result is in
    // resume_disarm_failed.
    return true;
}

bool retry_resume_disarm(std::uint32_t timeout_ms, bool force) {
    TrayFlags& flags = tray_flags();
    TransitionLockHold lock(data_folder(), timeout_ms);
    if (!lock.locked()) return false;
    ResumeDisk disk;
    const int e = force ? (disk.disarm() ? 1 : -1) : disk.disarm_if_gen(stop_gen_store().read());
    // Result 0 means the file is armed with the stored generation, normally by a newer Start.
    // While a Stop is pending that proves nothing: if saving 8 failed, the store still reads 7 and
    // the old file with 7 matches, so the disarm stays marked as failed.
    const bool failed = e < 0 || (e == 0 && flags.stop_pending.load());
    if (e == 0 && !failed) {
        tray_print("resume: a newer Start armed resume-display.txt: the old Stop's disarm retry ends\n");
    }
    flags.resume_disarm_failed.exchange(failed);
    return !failed;
}

// Re-arming needs the same spawn, still running, with no Stop since. With rearm 5 and spawn 5 the
// action is 1; with spawn 6 the re-arm is dropped and a failed disarm is retried instead.
ResumeAction start_resume_action(std::uint64_t rearm, std::uint64_t spawn, bool child_running, bool gen_unchanged,
                                 bool disarm_failed) {
    if (rearm != 0 && rearm == spawn && child_running && gen_unchanged) return {1, false};
    return {disarm_failed ? 2 : 0, rearm != 0};
}

namespace {

std::mutex& hooks_lock() {
    static std::mutex m;
    return m;
}

// Callers must hold hooks_lock while they use the reference.
GiveUpHooks& hooks() {
    static GiveUpHooks h;
    return h;
}

}  // namespace

void set_give_up_hooks(GiveUpHooks h) {
    std::lock_guard guard(hooks_lock());
    hooks() = std::move(h);
}

void watchdog_give_up(std::string_view message, bool disarm) {
    GiveUpHooks h;
    {
        std::lock_guard guard(hooks_lock());
        // Copied so that the hooks run without hooks_lock; they do run under the tray main lock.
        h = hooks();
    }
    std::lock_guard main(tray_main_lock());
    const bool current = h.clear_if_current_spawn ? h.clear_if_current_spawn() : true;
    // If a newer spawn has replaced the watched one, the resume files are left alone, because
    // disarming would undo the newer Start.
    if (current && disarm) {
        TrayFlags& flags = tray_flags();
        TransitionLockHold lock(data_folder(), 5000);
        if (lock.locked()) {
            flags.resume_rearm_spawn.exchange(0);
            const qvresume::MarkStopped marked = ResumeDisk().mark_stopped();
            if (!marked.display_disarmed) {
                tray_print(std::string("Stop: could not remove or rewrite resume-display.txt (") +
                           (marked.stop_marked ? "tombstone kept: this build will not resume it"
                                               : "STILL ARMED, no tombstone") +
                           ")\n");
            }
            flags.resume_disarm_failed.exchange(!marked.display_disarmed);
        } else {
            tray_print("give-up: the transition lock is busy: resume not disarmed\n");
        }
    }
    if (current) tray_print(std::string(message) + "\n");
    // Runs for an outdated spawn too, unlike the message and the disarm.
    if (h.reset_restart_state) h.reset_restart_state();
}

namespace {

std::string read_resume_text(int index) {
    ResumeDisk disk;
    std::string text;
    bool present = false, ok = false;
    disk.read(index, text, present, ok);
    // A missing or unreadable file gives empty text, so the kind has to come from elsewhere.
    return present && ok ? text : std::string();
}

std::string read_prefs_head() {
    qvplat::File f;
    if (qvplat::open_file(data_folder() / "play-prefs.json",
                          {qvplat::file_access::read, qvplat::file_share::all, qvplat::Disposition::open_existing, 0},
                          f) != qvplat::Err::ok)
        return {};
    // Only the first 16384 bytes are looked at; a setting further on is not seen.
    std::string text(16384, '\0');
    std::size_t got = 0;
    if (f.read(text.data(), text.size(), got) != qvplat::Err::ok) return {};
    text.resize(got);
    return text;
}

}  // namespace

std::string tray_start_body(bool use_resume_files) {
    std::string kind;
    if (use_resume_files) {
        kind = qvresume::resume_pick_kind(read_resume_text(qvresume::display_file),
                                          read_resume_text(qvresume::mode_file));
        if (kind == "card") return "{\"card\":1}";
    }
    const std::string prefs = read_prefs_head();
    // A display kind from the resume files outranks a saved "card" mode; with no kind, the
    // preference decides.
    if (kind != "display-v2" && json_field_str(prefs, "vmode") == "card") return "{\"card\":1}";
    std::int64_t monitor = json_field_int(prefs, "monitor");
    // Monitors 0 to 8 are kept and others become 0, so a stored 9 starts with monitor 0.
    if (monitor < 0 || monitor > 8) monitor = 0;
    std::string body = "{\"display\":1,\"monitor\":" + std::to_string(monitor);
    // This is a plain text search, so the preference must be written exactly so, without a space
    // after the colon.
    if (prefs.find("\"whole_screen\":true") != std::string::npos) body += ",\"whole\":1";
    return body + "}";
}

}  // namespace qv
