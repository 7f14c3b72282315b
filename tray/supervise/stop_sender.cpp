/*
 * Carries out a Stop request and answers it in JSON with status 200, 409 or 500. The ledger sorts
 * the request first, so stale, superseded and repeated presses get their answer without signalling
 * the sender. A real Stop sets the sender's event and then runs durable_stop. After that, stop
 * everything also asks through two files and polls for proof that the sender is gone, while an
 * ordinary Stop is content once the event is set. If the event can't be set, the ordinary road
 * polls, and ends by asking through a file or terminating the child, depending on what it finds.
 */
#include <chrono>
#include <mutex>
#include <thread>

#include "common/process/stop_event.h"
#include "common/files/atomic_write.h"
#include "platform/files/files.h"
#include "platform/process/kernel_objects.h"
#include "tray/check_hooks.h"
#include "tray/resume/durable_stop.h"
#include "tray/supervise/liveness.h"
#include "tray/resume/resume.h"
#include "tray/supervise/sender_control.h"
#include "tray/supervise/start_stop.h"
#include "tray/tray_flags.h"
#include "tray/supervise/unknown_sender.h"

namespace qv {
namespace {

using qvweb::ApiReply;

ApiReply reply(int status, std::string body) { return ApiReply{status, "", std::move(body), ""}; }

void pause_50ms() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Opens the sender's stop event and sets it: 1 set, -1 opened but not set,
// 0 not found, -2 could not be opened for another reason.
int signal_stop_event() {
    qvplat::KernelHandle h;
    const qvplat::Err e = qvplat::open_event(sender_stop_event_name, qvplat::kaccess::modify_state, h);
    if (e == qvplat::Err::file_not_found) return 0;
    if (e != qvplat::Err::ok) return -2;
    return h.set() == qvplat::Err::ok ? 1 : -1;
}

// Names the widest hold the request files got, for the failure reply. With the first file written,
// token "ab1" gives "token" and "*" gives "wildcard". If only the stop-all file was written the
// answer is "slot", and with neither it is "none".
std::string stop_target_kind(std::string_view token, bool one, bool all) {
    if (one) return token == "*" ? "wildcard" : "token";
    return all ? "slot" : "none";
}

}  // namespace

ApiReply stop_sender(const qvweb::ApiRequest& r) {
    SenderControl& c = sender_control();
    TrayFlags& flags = tray_flags();
    MainLock main_lock;
    const StopRequest req = parse_stop_request(r.body, c.tray_run);
    const StopTake take = c.ledger.take_stop(req);
    // Each reply pastes this tail behind a JSON member, so it must be empty or begin with a comma.
    // The same goes for outcome.json and for the text handed to ok().
    const std::string tail = stop_tail(take, c.tray_run, req.op);

    switch (take.kind) {
    case StopKind::stale_run:
        return reply(409,
                     "{\"code\":\"stale_run\",\"error\":\"Quorvane restarted since you pressed Stop. Press Stop feed "
                     "again.\"" + tail + "}");
    case StopKind::superseded:
        return reply(200, "{\"ok\":1,\"superseded\":1" + tail + "}");
    case StopKind::dup:
        // A repeated press never signals the sender again. It only runs durable_stop once more
        // while a stop is still pending.
        if (flags.stop_pending.load()) {
            const StopOutcome out = durable_stop(5000);
            return reply(200, "{\"ok\":1,\"dup\":1" + tail + out.json + "}");
        } else {
            std::string extra;
            // The retry runs only when an earlier disarm failed, and the reply mentions it only if
            // it fails again.
            if (flags.resume_disarm_failed.load() && !retry_resume_disarm(5000, false))
                extra = ",\"resume_disarm\":\"failed\"";
            return reply(200, "{\"ok\":1,\"dup\":1" + tail + extra + "}");
        }
    case StopKind::now:
    case StopKind::again:
        break;
    }
    if (take.kind == StopKind::now) {
        // A new Stop: a sound-check clip that plays now stops.
        if (const auto& h = tray_check_hooks().stop_playback) h();
    }

    // The signal goes out before durable_stop, so the sender need not wait for that call. The
    // result is kept because both roads below depend on it.
    const int first = signal_stop_event();
    const StopOutcome outcome = durable_stop(5000);
    auto ok = [&](std::string_view extra) {
        // Only a success marks the operation done. The fail replies leave it unmarked in the
        // ledger.
        c.ledger.mark_done(req.op);
        return reply(200, "{\"ok\":1" + std::string(extra) + tail + outcome.json + "}");
    };
    // The members come straight after the opening brace, so they must not be empty or start with a
    // comma.
    auto fail = [&](std::string_view members) {
        return reply(500, "{" + std::string(members) + tail + outcome.json + "}");
    };

    if (req.everything) {
        // Tries again, since an event that was missing before durable_stop may exist now. One
        // success is enough: with first at 1 and this try at 0, the reply still reports 1. A -2 is
        // folded into -1, so the reply carries only 1, 0 or -1.
        int event = signal_stop_event();
        if (event == -2) event = -1;
        if (first == 1) event = 1;
        std::string token;
        {
            // The remembered token is copied out under the lock, which is released before the file
            // writes and the long poll.
            std::lock_guard guard(unknown_sender_lock());
            load_unknown_sender();
            token = unknown_sender().inst;
        }
        if (token.empty() || token == "?") token = sender_status_inst();
        // With no usable token from either source, the request is addressed to "*" instead of
        // being dropped.
        if (token.empty() || token == "?") token = "*";
        const bool one = atomic_write(stop_request_path(), token + "\n");
        const bool all = atomic_write(stop_all_path(), "*\n");
        // True when at least one of four routes worked: either file, the saved generation or the
        // event.
        const bool file_request = one || all || outcome.gen_saved || event == 1;
        // Up to 100 passes with 50 ms pauses, so about 5 seconds plus the time of the checks. The
        // request files are deleted only once the sender is proven gone; after a failure they stay
        // in place for a sender that reads them later.
        for (int pass = 0; pass < 100; ++pass) {
            if (!reap_sender() && sender_liveness() == Liveness::gone) {
                (void)qvplat::delete_file(stop_request_path());
                (void)qvplat::delete_file(stop_all_path());
                return ok(",\"everything\":1,\"proven\":1");
            }
            pause_50ms();
        }
        std::string m = "\"code\":\"stop_unconfirmed\",\"everything\":1,\"file_request\":" +
                        std::to_string(file_request ? 1 : 0) + ",\"file_one\":" + std::to_string(one ? 1 : 0) +
                        ",\"file_all\":" + std::to_string(all ? 1 : 0) +
                        ",\"file_gen\":" + std::to_string(outcome.gen_saved ? 1 : 0) +
                        ",\"event\":" + std::to_string(event);
        if (token == "*") m += ",\"tokenless\":1";
        m += ",\"legacy\":\"" + stop_target_kind(token, one, all) + "\"";
        m += ",\"error\":\"Quorvane asked every Sender to stop but can't prove yet that they did. If this stays, "
             "restart this PC: Quorvane then starts fresh.\"";
        return fail(m);
    }

    // This answers that the sender was signalled, not that it has ended. Nothing waits for its
    // exit here.
    if (first == 1) return ok("");

    // The wait road: the sender could not be signalled at the first try.
    for (int pass = 0; pass < 60; ++pass) {
        // Each pass tries the event afresh, so one that appears late is still caught. A 0 leads on
        // to the liveness checks; other results end the loop at once. The pauses of 60 passes add
        // up to 3 seconds.
        const int s = signal_stop_event();
        if (s == 1) return ok("");
        if (s == -1)
            return fail("\"code\":\"stop_signal_failed\",\"error\":\"Sending did not stop. Press Retry.\"");
        if (s == -2) {
            const bool fr = request_sender_stop(sender_status_inst());
            return fail("\"code\":\"stop_unconfirmed\",\"file_request\":" + std::to_string(fr ? 1 : 0) +
                        ",\"error\":\"Quorvane could not reach the Sender to stop it. Press Retry.\"");
        }
        // When reap_sender answers true, the liveness checks are left to the next pass.
        if (!reap_sender()) {
            const Liveness live = sender_liveness();
            if (live == Liveness::gone) return ok("");
            if (live == Liveness::unknown) {
                const bool fr = stop_unknown_sender();
                return fail("\"code\":\"stop_unconfirmed\",\"unknown\":1,\"file_request\":" +
                            std::to_string(fr ? 1 : 0) +
                            ",\"error\":\"Quorvane could not confirm that sending stopped. Press Stop everything.\"");
            }
            if (sender_stop_event_state() == 0) {
                const bool fr = request_sender_stop(sender_status_inst());
                return fail("\"code\":\"stop_unconfirmed\",\"file_request\":" + std::to_string(fr ? 1 : 0) +
                            ",\"error\":\"Quorvane asked the Sender to stop and is waiting for it to finish.\"");
            }
        }
        pause_50ms();
    }
    {
        // Reached only when no pass gave an answer. The child is let go only after the wait shows
        // that it ended; if the wait fails it stays held, so a later Stop can try again.
        std::lock_guard guard(c.child_lock);
        if (c.child) {
            const bool ended = c.child->terminate(1);
            if (!c.child->wait(2000)) {
                return fail("\"code\":\"stop_unconfirmed\",\"ended\":" + std::to_string(ended ? 1 : 0) +
                            ",\"error\":\"Quorvane could not confirm that sending stopped. Press Retry.\"");
            }
            c.child.reset();
        }
    }
    // Checked with or without a held child, because terminating the child alone is not taken as
    // proof that sending stopped.
    if (sender_liveness() != Liveness::gone)
        return fail("\"code\":\"stop_unconfirmed\",\"error\":\"Quorvane could not confirm that sending stopped. "
                    "Press Retry.\"");
    return ok(",\"forced\":1");
}

}  // namespace qv
