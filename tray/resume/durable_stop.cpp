/*
 * Makes a Stop last beyond this process by advancing a generation number and marking the resume
 * files, both under the transition lock. advance_stop_gen does the file work, durable_stop turns
 * its result into reply text and tray flags, and prepare_start_stop_gen completes a Stop before a
 * Start goes ahead. What could not be saved stays pending in the flags, and the session end tries
 * it once more.
 */
#include "tray/resume/durable_stop.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/files/data_folder.h"
#include "common/process/tray_shared.h"
#include "tray/tray_flags.h"
#include "tray/tray_print.h"
#include "tray/resume/transition_lock.h"

namespace qv {

StopStep advance_stop_gen(StopGen& store, bool locked, qvresume::Disk& disk) {
    StopStep step;
    step.locked = locked;
    if (!locked) {
        // The generation is never touched without the lock.
        step.stop_marked = disk.replace(qvresume::stop_file, "stopped\n");
        if (!step.stop_marked) {
            // If the write failed, an existing stop file still counts as marked, whatever its text
            // and even if it cannot be read.
            std::string text;
            bool present = false, ok = false;
            disk.read(qvresume::stop_file, text, present, ok);
            step.stop_marked = present;
        }
        step.stop_pending = true;
        return step;
    }
    const std::int64_t now = store.now_ms();
    const std::int64_t current = store.read();
    // A generation that is missing, negative or too close to the top to be advanced is replaced by
    // the last one the store knows.
    const std::int64_t base = (current >= 0 && current <= stop_gen_top - 1) ? current : store.last();
    const std::int64_t next = next_stop_gen(base, now);
    step.gen_saved = store.write(next) >= 0;
    if (!step.gen_saved) {
        tray_print("Stop: could not save sender-stop-gen.txt (a Sender of another session may not see this Stop)\n");
    }
    // Runs even when the generation was not saved, so a failed save does not leave resume armed.
    const qvresume::MarkStopped marked = qvresume::mark_stopped(disk);
    step.stop_marked = marked.stop_marked;
    step.display_disarmed = marked.display_disarmed;
    step.stop_pending = step.gen_failed = !step.gen_saved;
    return step;
}

StopStep advance_stop_gen(bool locked, qvresume::Disk& disk) {
    return advance_stop_gen(stop_gen_store(), locked, disk);
}

StopOutcome durable_stop(std::uint32_t timeout_ms) {
    TrayFlags& flags = tray_flags();
    StopOutcome outcome;
    // Done before the lock is tried, so the re-arm is dropped even when the lock stays busy.
    flags.resume_rearm_spawn.exchange(0);  // every Stop drops a pending re-arm

    TransitionLockHold lock(data_folder(), timeout_ms);
    ResumeDisk disk;
    const StopStep step = advance_stop_gen(lock.locked(), disk);
    outcome.locked = step.locked;
    outcome.gen_saved = step.gen_saved;
    outcome.display_disarmed = step.display_disarmed;

    if (lock.locked()) {
        // The fragments start with a comma because replies append them to an open object. This one
        // is assigned, so it has to come before the appended disarm fragment.
        if (step.gen_failed) outcome.json = ",\"stop_durable\":\"pending\",\"stop_gen_saved\":0";
        if (!step.display_disarmed) {
            outcome.json += ",\"resume_disarm\":\"failed\"";
            tray_print(std::string("Stop: could not remove or rewrite resume-display.txt (") +
                       (step.stop_marked ? "tombstone kept: this build will not resume it"
                                         : "STILL ARMED, no tombstone") +
                       ")\n");
        }
        // Set only with the lock held: without it no disarm was tried, and the earlier answer
        // still stands.
        flags.resume_disarm_failed.exchange(!step.display_disarmed);
        if (step.gen_failed) {
            tray_print("Stop: the generation was not saved: the cross-session Stop stays pending (press Stop feed "
                       "again)\n");
        }
    } else {
        outcome.json = ",\"stop_durable\":\"pending\"";
        outcome.lock_error = transition_lock_word(lock.result());
        tray_print("Stop: the transition lock is not free (" + outcome.lock_error + ", error " +
                   std::to_string(lock.result().error) + "): the cross-session Stop is pending; " +
                   (step.stop_marked ? "resume-stop.txt written (nothing resumes at login)"
                                     : "resume-stop.txt could NOT be written either") +
                   "\n");
    }
    flags.gen_failed.exchange(step.gen_failed);
    // A complete Stop also clears the pending mark of an earlier one.
    flags.stop_pending.exchange(step.stop_pending);
    return outcome;
}

StopOutcome prepare_start_stop_gen(std::uint32_t timeout_ms, std::int64_t& gen) {
    gen = -1;
    // Held from the Stop to the read-back, so another holder of this lock cannot advance the
    // generation in between.
    TransitionLockHold lock(data_folder(), timeout_ms);
    if (!lock.locked()) {
        StopOutcome outcome;
        outcome.lock_error = transition_lock_word(lock.result());
        return outcome;
    }
    StopOutcome outcome = durable_stop(timeout_ms);  // nests inside the lock held here
    // The retry happens once, and only if the lock was held, the save failed and the stuck file
    // could be moved aside.
    if (outcome.locked && !outcome.gen_saved && stop_gen_store().set_aside_stuck()) {
        outcome = durable_stop(timeout_ms);
        outcome.repaired = true;
    }
    if (outcome.locked && outcome.gen_saved) gen = stop_gen_store().read();
    return outcome;
}

// Saved generation 0 is usable; -1, the value for none, is not.
bool stop_gen_unusable(bool locked, bool saved, std::int64_t gen) { return !(locked && saved && gen >= 0); }

void durable_stop_at_session_end() {
    TrayFlags& flags = tray_flags();
    if (!flags.stop_pending.load()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    // Tries the main lock about every 10 ms for up to a second instead of blocking, so a long
    // holder cannot stall the session end.
    std::unique_lock lock(tray_main_lock(), std::try_to_lock);
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)lock.try_lock();
    }
    // The flag is read again because a Stop may have completed while this thread waited for the
    // lock.
    if (lock.owns_lock() && flags.stop_pending.load()) (void)durable_stop(2000);
}

}  // namespace qv
