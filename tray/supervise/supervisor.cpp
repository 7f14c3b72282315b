/*
 * Decides round by round whether an ended sender is started again. Each round takes a snapshot
 * under the main lock, then works without that lock through exit reasons, delay and restart
 * budget. Since a Start or Stop can slip in after the snapshot, later steps carry its spawn
 * number, so they can be matched to the sender they were meant for. The round logic sees only the
 * SupervisorWorld interface; RealWorld ties it to the ledger, the exit flags and the local API,
 * and sender_watchdog drives it with state that lives as long as its loop.
 */
#include "tray/supervise/supervisor.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/system/clock.h"
#include "tray/supervise/liveness.h"
#include "tray/resume/resume.h"
#include "tray/supervise/sender_control.h"
#include "tray/resume/stop_gen.h"
#include "tray/tray_print.h"
#include "web/ui_api.h"

namespace qv {

// The order matters: the sender must be gone before its exit flags are judged, and the flags come
// before the delay, so a hopeless case never uses up a try.
void supervisor_round(SupervisorState& st, SupervisorWorld& w) {
    if (w.quitting()) return;
    std::string body;
    std::uint64_t n = 0;
    Liveness liveness = Liveness::gone;
    switch (w.look(body, n, liveness)) {
    case SupervisorWorld::Look::not_restartable:
        st.first_seen = 0;
        return;
    case SupervisorWorld::Look::gen_moved:
        st.first_seen = 0;
        w.print("A Stop came from this user's Quorvane (any session): not starting the Sender again.\n");
        return;
    case SupervisorWorld::Look::ok:
        break;
    }
    // Clearing the time here means the delay counts one unbroken stretch of being gone. An unknown
    // liveness also lands here and never leads to a restart.
    if (liveness != Liveness::gone) {
        st.first_seen = 0;
        return;
    }
    // Drops the restart only if spawn n is still current. If a newer Start has replaced it,
    // nothing is dropped and no message is printed.
    auto plain = [&](std::string_view message) {
        if (w.forget_restart_of(n)) w.print(std::string(message) + "\n");
        st.first_seen = 0;
    };
    if (w.stop_acknowledged() || w.exited(sender_exit_stop_before_sending))
        return plain("The Sender was asked to stop: not starting it again.");
    if (w.exited(sender_exit_missing_parts))
        return plain("Missing video parts \xE2\x80\x94 reinstall Quorvane: not starting the Sender again.");
    // The one exit code whose give-up also asks for a disarm, by passing true.
    if (w.exited(sender_exit_no_encoder)) {
        w.give_up("no graphics-card encoder: not starting the Sender again.", true);
        st.first_seen = 0;
        return;
    }
    if (w.exited(sender_exit_no_window_capture))
        return plain("this Windows has no game window capture: not starting the Sender again.");
    if (w.exited(sender_exit_no_lease))
        return plain("the Sender could not take its exit lease (sent nothing): not starting it again.");

    const std::uint64_t now = w.now_ms();
    // The first sighting only starts the clock. Seen gone at tick 10000, a round at 10750 still
    // waits and one at 11000 goes on.
    if (st.first_seen == 0) {
        st.first_seen = now;
        return;
    }
    if (now - st.first_seen < restart_delay_ms) return;
    // The window opens at the first try and is replaced only when a try comes more than 120000 ms
    // later. With a start at 11000, tries up to tick 131000 share one budget: the tenth still
    // restarts and the eleventh gives up.
    if (st.window_start == 0 || now - st.window_start > restart_window_ms) {
        st.window_start = now;
        st.restarts = 1;
    } else if (++st.restarts > restarts_max) {
        w.give_up("The Sender kept stopping: not starting it again. Press Start to try again.", false);
        st.first_seen = 0;
        return;
    }
    // The try is already counted, whatever status comes back. A 409 is just not printed, and the
    // next try has to wait out a new delay.
    const int status = w.restart(body, n);
    if (status != 409) {
        w.print("The Sender stopped without a Stop: started it again (" + std::to_string(status) + ", try " +
                std::to_string(st.restarts) + ")\n");
    }
    st.first_seen = 0;
}

namespace {

class RealWorld : public SupervisorWorld {
public:
    std::uint64_t now_ms() override { return qvplat::tick_count_ms(); }
    bool quitting() override { return sender_control().tray_quitting.load(); }
    // Fills the outputs only for Look::ok. They are copies taken under one hold of the lock, so
    // body, spawn and liveness belong together.
    Look look(std::string& body, std::uint64_t& spawn, Liveness& liveness) override {
        SenderControl& c = sender_control();
        MainLock lock;
        // A Sender that ended is reaped every round, also one that is not to
        // be restarted (a Stop's), so none is left waiting for its parent.
        (void)reap_sender();
        if (!c.ledger.restartable) return Look::not_restartable;
        // A negative generation can't show that no Stop came since the spawn, so it is treated
        // like a moved one and the restart is dropped.
        const std::int64_t g = c.spawn_stop_gen;
        if (g < 0 || g != stop_gen_store().read()) {
            c.ledger.forget_restart();
            return Look::gen_moved;
        }
        body = c.ledger.restart_body;
        spawn = c.ledger.spawn;
        // Kept for the give-up hook, which receives no spawn number of its own.
        last_spawn = spawn;
        liveness = sender_liveness();
        return Look::ok;
    }
    bool stop_acknowledged() override { return qv::stop_acknowledged(); }
    // Maps the code to the flag recorded for it. A code without a flag answers false, so a new
    // exit code needs a case here before a round can react to it.
    bool exited(std::uint32_t code) override {
        const ExitFlags& f = sender_control().exit;
        switch (code) {
        case sender_exit_missing_parts: return f.missing_parts.load();
        case sender_exit_no_encoder: return f.no_encoder.load();
        case sender_exit_no_lease: return f.no_lease.load();
        case sender_exit_stop_before_sending: return f.stop_before_send.load();
        case sender_exit_no_window_capture: return f.no_window_capture.load();
        default: return false;
        }
    }
    bool forget_restart_of(std::uint64_t spawn) override {
        MainLock lock;
        return sender_control().ledger.forget_restart_of(spawn);
    }
    void give_up(std::string_view message, bool disarm) override { watchdog_give_up(message, disarm); }
    // Called without the main lock, which the start handler takes itself. The spawn goes along so
    // the request stays tied to the sender that ended.
    int restart(const std::string& body, std::uint64_t spawn) override {
        std::int32_t status = 200;
        (void)qvweb::ui_api("POST", "/api/start", body, status, true, false, spawn);
        return status;
    }
    void print(std::string_view line) override { tray_print(line); }
    std::uint64_t last_spawn = 0;  // the spawn the last look saw (read under the main lock)
};

}  // namespace

// The state lives outside the loop because the delay and the restart count span many rounds.
void sender_watchdog() {
    SupervisorState state;
    RealWorld world;
    SenderControl& c = sender_control();
    // The give-up runs under the tray main lock and drops the restart only
    // when the watched spawn is still current; it resets the first-seen time.
    set_give_up_hooks(GiveUpHooks{
        [&c, &world] { return c.ledger.forget_restart_of(world.last_spawn); },
        [&state] { state.first_seen = 0; },
    });
    while (!c.server_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(supervisor_round_ms));
        supervisor_round(state, world);
    }
}

}  // namespace qv
