/*
 * Decides whether a Start may go ahead and, if so, spawns the sender. start_sender settles which
 * stop generation the request belongs to, asks the ledger and the liveness evidence, checks the
 * capture choice, holds previews off and builds the command line. It then takes the transition
 * lock and checks the generation a second time, because a Stop may have come in the meantime. The
 * instance, the child handle and the spawn number are recorded only after a successful spawn,
 * since reaping, restarts and later Stops go by them.
 */
#include <mutex>

#include "capture/anticheat.h"
#include "common/files/data_folder.h"
#include "common/ids.h"
#include "common/json/json.h"
#include "common/json/json_fields.h"
#include "common/text/text.h"
#include "common/time.h"
#include "common/text/command_line_split.h"
#include "common/ffmpeg_names.h"
#include "platform/files/files.h"
#include "platform/process/own_exe.h"
#include "platform/process/process.h"
#include "tray/check_hooks.h"
#include "tray/preview/preview_host.h"
#include "tray/resume/durable_stop.h"
#include "tray/supervise/liveness.h"
#include "tray/resume/resume.h"
#include "tray/supervise/sender_command_line.h"
#include "tray/supervise/sender_control.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/supervise/start_stop.h"
#include "tray/sound/sound_slots.h"
#include "tray/resume/stop_gen.h"
#include "tray/tray_flags.h"
#include "tray/tray_print.h"
#include "tray/resume/transition_lock.h"
#include "tray/supervise/unknown_sender.h"
#include "web/ui_api.h"

namespace qv {
namespace {

using qvweb::ApiReply;

ApiReply reply(int status, std::string body) { return ApiReply{status, "", std::move(body), ""}; }

const char* const stale_restart_after_stop =
    "{\"code\":\"stale\",\"error\":\"Sender restart canceled: sending was stopped\"}";
const char* const resume_canceled = "{\"error\":\"Sender resume canceled\"}";
const char* const stop_gen_stuck =
    "{\"code\":\"stop_gen\",\"error\":\"Quorvane can't write sender-stop-gen.txt in %LOCALAPPDATA%\\\\Quorvane. "
    "Close what has it open, then press Start again.\"}";
const char* const stop_gen_update =
    "{\"code\":\"stop_gen\",\"error\":\"Quorvane can't update sender-stop-gen.txt in its folder "
    "(%LOCALAPPDATA%\\\\Quorvane). Make sure that file isn't read-only or open in another program, then press "
    "Start again.\"}";

// Empty text passes: a window handle is optional, and sender_command_line leaves out --hwnd for an
// empty one.
bool is_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Inserts text just before " --status-inst" (at the end when it is missing).
void insert_before_status_inst(std::u16string& line, std::u16string_view text) {
    // Keeps the order sender_command_line uses, with the stop generation ahead of the status
    // instance.
    const std::size_t at = line.find(u" --status-inst");
    line.insert(at == std::u16string::npos ? line.size() : at, text);
}

// Rotates "sender.log" to "sender.prev.log".
void rotate_log(const std::filesystem::path& log) {
    std::filesystem::path prev = log;
    prev.replace_filename("sender.prev.log");
    (void)qvplat::move_file(log, prev, qvplat::move_flag::replace_existing);
}

}  // namespace

// Returns the "ffmpeg" folder beside the executable only if every listed library is there as a
// plain file. A directory or reparse point under such a name counts as absent, and the result is
// then empty.
std::string find_ffmpeg_dir() {
    const std::filesystem::path exe = qvplat::own_exe_path();
    if (exe.empty()) return {};
    const std::filesystem::path dir = exe.parent_path() / "ffmpeg";
    for (const std::string& name : ffmpeg_library_names()) {
        qvplat::FileInfo info;
        if (qvplat::get_attributes(dir / name, info) != qvplat::Err::ok || info.directory || info.reparse_point)
            return {};
    }
    return dir.string();
}

namespace {

// Gives the preview hold back on scope exit, so the many early returns after it need no release of
// their own. Copying is deleted because a copy would release the hold twice.
struct PreviewHoldRelease {
    PreviewHoldRelease() = default;
    PreviewHoldRelease(const PreviewHoldRelease&) = delete;
    PreviewHoldRelease& operator=(const PreviewHoldRelease&) = delete;
    ~PreviewHoldRelease() { qvpvhost::preview_host().release_hold(); }
};

}  // namespace

ApiReply start_sender(const qvweb::ApiRequest& r) {
    if (r.method != "POST") return reply(405, "{\"error\":\"method\"}");
    SenderControl& c = sender_control();
    TrayFlags& flags = tray_flags();
    // Held until the function returns: the ledger, link_change and both stop generations are read
    // and written throughout.
    MainLock main_lock;
    if (const auto& h = tray_check_hooks().stop_playback) h();
    // Once Quit has begun the tray stops its Sender and ends: a Sender started
    // now would outlive it.
    if (c.tray_quitting.load())
        return reply(409, "{\"code\":\"quitting\",\"error\":\"Quorvane is closing. Start it again, then press "
                          "Start sending.\"}");
    const std::string& body = r.body;
    const StartRequest req = parse_start_request(body, c.tray_run, r.watchdog_restart, r.resume, r.restart_spawn);
    const bool user_start = req.kind == StartKind::plain || req.kind == StartKind::app_button;
    StopGen& store = stop_gen_store();

    // The stop generation this Start belongs to.
    std::int64_t G = -1;
    // A Stop is still waiting to be saved. Automatic Starts give way to it; only a user's Start
    // may go on, and only once the generation file is usable again.
    if (flags.stop_pending.load()) {
        if (req.kind == StartKind::restart) {
            // Forgetting by number leaves a newer spawn restartable.
            c.ledger.forget_restart_of(req.restart_spawn);
            return reply(409, stale_restart_after_stop);
        }
        if (req.kind == StartKind::resume) return reply(409, resume_canceled);
        std::int64_t g = -1;
        const StopOutcome out = prepare_start_stop_gen(5000, g);
        if (!out.locked) return reply(409, transition_lock_error_json(out.lock_error));
        if (stop_gen_unusable(out.locked, out.gen_saved, g)) {
            tray_print(std::string("Start: sender-stop-gen.txt still can't be written (repair ") +
                       (out.repaired ? "tried" : "not possible") + "): not started, the Stop stays pending\n");
            return reply(409, stop_gen_stuck);
        }
        G = g >= 0 ? g : store.read();
    } else if (user_start) {
        // A user's Start belongs to the present moment, so it takes the generation as it stands
        // now, even a negative one, which for_start may reset below.
        G = store.read();
    } else {
        // Automatic Starts carry an older generation: a restart that of the last spawn, a resume
        // the one from start-up. If the store has moved from 4 to 5 since, a Stop came between and
        // the Start is dropped.
        G = req.kind == StartKind::restart ? c.spawn_stop_gen : flags.startup_stop_gen.load();
        const bool moved = G < 0 || G != store.read();
        if (req.kind == StartKind::restart && moved) {
            c.ledger.forget_restart_of(req.restart_spawn);
            return reply(409, stale_restart_after_stop);
        }
        if (req.kind == StartKind::resume && (moved || !resume_due(G))) return reply(409, resume_canceled);
    }
    // Only a user's Start may reset an unreadable generation file; a restart or resume must not
    // override a Stop it can't read.
    const bool repair = user_start;

    if (c.link_change) return reply(409, "{\"error\":\"Finish the current request before starting the Sender.\"}");

    const Liveness liveness = sender_liveness();
    // Canceled and stale are answered at once. The unknown, stopping and running answers wait
    // until the capture choice has been checked, so a malformed body gets its 400 first.
    const int check = c.ledger.check_start(req, liveness);
    if (check == start_canceled)
        return reply(409, "{\"code\":\"canceled\",\"error\":\"Start canceled: you pressed Stop.\"}");
    if (check == start_stale) return reply(409, "{\"code\":\"stale\",\"error\":\"Sender restart canceled\"}");

    // The capture choice.
    const JsonValue parsed = json_parse_object(body, 4096);
    if (!parsed.is_object()) return reply(400, "{\"error\":\"Invalid capture mode\"}");
    std::uint64_t card = 0;
    // Absent means 0; a present value must be the number 0 or 1.
    if (parsed.has("card") && (!parsed.get("card").to_uint(card) || card > 1))
        return reply(400, "{\"error\":\"Invalid capture mode\"}");
    const bool synthetic = json_field_int(body, "synthetic") == 1;
    if (card == 1) {
        const JsonValue& d = parsed.get("display");
        // Beside card 1, "display" may be absent or the number written as 0; any other value asks
        // for two modes at once.
        const bool display_other = parsed.has("display") && !(d.is_number() && d.text == "0");
        if (synthetic || display_other) return reply(400, "{\"error\":\"Choose one capture mode\"}");
    }

    if (check == start_unknown)
        return reply(409, "{\"code\":\"sender_unknown\",\"error\":\"Quorvane can't tell whether your last sending "
                          "stopped. Press Stop feed, then try again.\"}");
    if (check == start_stopping)
        return reply(409, "{\"code\":\"sender_stopping\",\"error\":\"Your previous Sender is still stopping. Wait a "
                          "moment, then press Start sending again.\"}");
    if (check == start_running) {
        // A repeated Start in the same mode succeeds without a new spawn. Only card against
        // non-card is compared, so other changed options don't take effect on the running sender.
        if ((card == 1) == c.running_card.load()) return reply(200, "{\"ok\":1}");
        return reply(409, "{\"error\":\"Stop the feed before changing capture mode\"}");
    }

    // No preview child may run beside the sender. The hold is released on
    // every way out: once the sender's process exists, sender_running()
    // keeps previews paused by itself.
    if (!qvpvhost::preview_host().hold_for_start()) {
        // The guard below doesn't exist yet, so this failure path has to release the hold itself.
        qvpvhost::preview_host().release_hold();
        return reply(409, "{\"error\":\"Previews are still stopping. Try Start again in a moment.\"}");
    }
    const PreviewHoldRelease preview_hold;
    if (find_ffmpeg_dir().empty()) {
        c.exit.missing_parts.store(true);
        return reply(500, "{\"error\":\"Missing video parts \xE2\x80\x94 reinstall Quorvane\"}");
    }
    // Cleared before the spawn so that flags raised from here on belong to the new sender, not to
    // the last one.
    c.exit.clear();

    // Window capture opens the game's window: never while an anti-cheat
    // service runs or the AntiCheatSafe setting holds it back.
    const bool display = !synthetic && (json_field_int(body, "display") == 1 || !c.legacy_window_capture.load() ||
                                        qvcap::anticheat_safe_active() || qvcap::anticheat_running() || card == 1);
    // What remains for window capture is a Start that is no test picture, with
    // legacy_window_capture on, no display or card asked for, and neither anti-cheat condition
    // true.
    const bool window = !synthetic && !display;
    std::int64_t monitor = json_field_int(body, "monitor");
    // An out-of-range monitor becomes 0 instead of failing the Start.
    if (monitor < 0 || monitor > 8) monitor = 0;
    const std::string exe = json_field_str(body, "exe");
    const std::string cls = json_field_str(body, "cls");
    const std::string hwnd = json_field_str(body, "hwnd");
    // Both texts go between double quotes on the command line, so they are checked before it is
    // built. An empty class is let through to the check and later simply left out.
    if (window && (exe.empty() || !qvweb::command_text_ok(exe) || !qvweb::command_text_ok(cls)))
        return reply(400, "{\"error\":\"Pick the game first\"}");
    // The handle is put on the line without quotes, so nothing but digits may pass.
    if (!is_digits(hwnd)) return reply(400, "{\"error\":\"window\"}");

    // One fresh id per spawn: it goes on the line as --status-inst, and sender_session expects it
    // afterwards, which tells this sender's status from an earlier one's.
    const std::string inst = unique_hex_id();
    c.line_stop_gen = G;
    const std::filesystem::path folder = data_folder();
    SenderLineState line_state;
    line_state.program = own_exe_path_text();
    line_state.stop_gen = G;
    line_state.newest_crash = newest_sender_crash(folder);
    // Has to come before the line is built, since it fills in the sound fields and callables that
    // sender_command_line reads.
    fill_sound_line_state(line_state);
    std::u16string line = sender_command_line(body, setup_prefs(), synthetic, card == 1, display,
                                              static_cast<int>(monitor), to_utf16(exe), to_utf16(cls),
                                              to_utf16(hwnd), inst, line_state);

    const std::filesystem::path log = folder / "sender.log";
    // The old log is moved aside before create_always empties "sender.log". The leftover stop
    // files go too, ahead of the spawn, because a sender reads the stop request at its start-up. A
    // failure of these steps doesn't hold up the Start.
    rotate_log(log);
    (void)qvplat::delete_file(stop_request_path());
    (void)qvplat::delete_file(stop_all_path());

    // Lives until the function returns, so the second generation check, the spawn and the resume
    // marker all fall within it. It is taken after the main lock.
    TransitionLockHold transition(folder, 5000);
    if (!transition.locked())
        return reply(409, transition_lock_error_json(transition_lock_word(transition.result())));

    // The answer is the generation to spawn under, -2 if the file could not be reset, or another
    // negative value if a Stop overtook this Start.
    const std::int64_t G2 = store.for_start(G, repair, static_cast<std::int64_t>(filetime_ms()));
    if (G2 == -2) {
        tray_print("Start: sender-stop-gen.txt was unreadable or out of order and could not be reset\n");
        return reply(409, stop_gen_update);
    }
    if (G2 < 0 || (req.kind == StartKind::resume && !resume_due(G2))) {
        tray_print("Start: a Stop came from this user's Quorvane (any session) after this start was decided: not "
                   "started\n");
        if (req.kind == StartKind::restart) {
            c.ledger.forget_restart_of(req.restart_spawn);
            return reply(409, "{\"code\":\"stale\",\"error\":\"Sender restart canceled: sending was stopped\"}");
        }
        if (req.kind == StartKind::resume) return reply(409, resume_canceled);
        return reply(409, "{\"code\":\"canceled\",\"error\":\"Start canceled: sending was stopped from another "
                          "Quorvane window. Press Start again.\"}");
    }
    // The line was built with G at -1 and so has no --stop-gen yet. If the reset gave 7, "
    // --stop-gen 7" is put in now, and line_stop_gen follows so that it agrees with the line.
    if (G < 0) {
        tray_print("Start: sender-stop-gen.txt was unreadable or out of order: reset by this Start\n");
        insert_before_status_inst(line, u" --stop-gen " + to_utf16(std::to_string(G2)));
        c.line_stop_gen = G2;
    }

    // The spawn: standard output and error into sender.log, never a closed
    // descriptor (without the log they go to /dev/null).
    qvplat::Spawned spawned;
    qvplat::Err spawn_error;
    {
        static InnerMutex spawn_lock;
        std::lock_guard guard(spawn_lock);
        // Declared in the same block as the spawn, so the descriptor is still open when the child
        // is given it.
        qvplat::File log_file;
        qvplat::OpenOptions o;
        o.access = qvplat::file_access::write;
        o.share = qvplat::file_share::read;
        o.disposition = qvplat::Disposition::create_always;
        const bool have_log = qvplat::open_file(log, o, log_file) == qvplat::Err::ok;
        qvplat::SpawnOptions so;
        so.argv = split_command_line_utf8(to_utf8(line));
        so.in = qvplat::Stdio::null();
        so.out = have_log ? qvplat::Stdio::from_fd(log_file.native_fd()) : qvplat::Stdio::null();
        so.err = have_log ? qvplat::Stdio::as_stdout() : qvplat::Stdio::null();
        spawn_error = qvplat::spawn(so, spawned);
    }
    if (spawn_error != qvplat::Err::ok) return reply(500, "{\"error\":\"Could not start the Sender\"}");

    // A failed spawn has returned by now, so the previous expectation, child handle and ledger
    // entry stay as they were in that case.
    sender_session().expect(inst);
    c.running_card.store(card == 1);
    c.window_capture.store(window);
    {
        // reap_sender uses the handle under this lock, not the main lock, so the main lock alone
        // would not protect the exchange.
        std::lock_guard guard(c.child_lock);
        c.child = std::move(spawned.process);
    }
    c.spawn_time_ms.store(static_cast<std::int64_t>(filetime_ms()));
    // The body is kept for a restart by the supervisor. The number n is what a restart must later
    // bring as restart_spawn, and a Stop as expect.
    const std::uint64_t n = c.ledger.note_spawn(body, true);
    (void)qvplat::delete_file(folder / "soundcheck-paused.txt");
    // A later restart compares this with the store to find out whether a Stop came after this
    // spawn.
    c.spawn_stop_gen = G2;
    flags.resume_rearm_spawn.store(0);
    // Only display and card captures arm a resume after a restart; the test picture and window
    // capture just retry a disarm that failed earlier.
    if (display && !synthetic) {
        if (user_start) flags.resume_disarm_failed.store(false);
        if (!arm_resume(card == 1, user_start, G2, 5000)) {
            tray_print("Start: could not save the resume marker (no resume after a restart)\n");
            // The sender already runs, so a failed marker doesn't fail the Start. The spawn is
            // noted for another try only if the generation still matches, as a Stop in between
            // must not be followed by a rearm.
            if (user_start && qvweb::stop_gen_matches(G2, store.read())) flags.resume_rearm_spawn.store(n);
        }
    } else if (flags.resume_disarm_failed.load()) {
        (void)retry_resume_disarm(5000, user_start);
    }
    // Hands back the spawn number, Stop count and run id, the values that parse_stop_request and
    // parse_start_request compare in later requests.
    return reply(200, "{\"ok\":1,\"spawn\":" + std::to_string(n) + ",\"stop_gen\":" +
                          std::to_string(c.ledger.stop_count) + ",\"tray_run\":\"" + c.tray_run + "\"}");
}

}  // namespace qv
