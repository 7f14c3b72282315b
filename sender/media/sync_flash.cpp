/*
 * Shows a flashing window with beeps in the same rhythm for a limited time when the streaming PC
 * asks for a sync check. SyncLoop::turn polls the request flags in the shared state and starts or
 * stops a SyncFlash, which runs its body on a separate thread. The two sides meet in the atomics
 * `running`, `stop_asked` and `flashes`. SyncFlash::stop leaves stop_asked set and
 * SyncFlash::start does not clear it, so it has to be cleared between two runs.
 */
#include "sender/media/sync_flash.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "capture/monitor_numbering.h"
#include "common/text/printf_text.h"
#include "common/time.h"
#include "platform/system/own_window.h"
#include "platform/process/thread_start.h"

namespace qvsend {

SyncFlashEnv default_sync_flash_env() {
    SyncFlashEnv e;
    e.now = [] { return qv::now_seconds(); };
    e.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    e.out = [](const std::string& t) {
        std::fwrite(t.data(), 1, t.size(), stdout);
        // Redirected standard output is buffered in blocks, so without the flush a line could show
        // up much later.
        std::fflush(stdout);
    };
    e.err = [](const std::string& t) { std::fwrite(t.data(), 1, t.size(), stderr); };
    e.monitor_rect = [](int number) { return qvcap::monitor_rect(number); };
    return e;
}

// Body of the flash thread. It doesn't draw the flashes: the window and the beep follow the rhythm
// by themselves, and the loop samples the same pattern only to count flashes and to notice the
// end.
void sync_flash_thread(SyncFlash& f, const SyncRequest& r) {
    const SyncFlashEnv& env = f.env;
    // The window's picture is the sync rhythm on the shared clock, so what
    // the desktop shows is what the loop below counts. Its class hides the
    // pointer, which would otherwise sit in the measured picture.
    qvplat::sim::Content content;
    content.kind = "sync_flash";
    content.fps = 500.0;   // a flash edge shows within 2 ms
    qvplat::OwnWindowStyle style;
    style.hides_pointer = true;
    qvplat::OwnWindow window;
    bool opened = false;
    if (r.sync_window) {
        opened = window.open("Quorvane card sync test", "QvCardSync", {60, 60, 700, 420}, content, style);
    } else {
        style.tool_window = true;
        opened = window.open("Quorvane sync check", "QvCardSync", env.monitor_rect(r.screen), content, style);
    }
    if (!opened) {
        env.err("card sync: could not open the flash window\n");
        return;
    }
    if (r.self_sync)
        env.out(qv::printf_text("self sync check: flashing the captured screen (%d, 0 = main) for %.0f s (white flash "
                                "+ beep about once a second)\n",
                                r.screen, r.duration_s));
    else if (r.sync_window)
        env.out(qv::printf_text(
            "card sync: flashing a test window for %.0f s (white flash + beep about once a second)\n", r.duration_s));
    else
        env.out(qv::printf_text("card sync: flashing the whole monitor (screen %d, 0 = main) for %.0f s (white flash "
                                "+ beep about once a second)\n",
                                r.screen, r.duration_s));

    // The beep: a sound of this process on the render device that plays
    // 60 ms of 1 kHz from the start of every flash of the same rhythm.
    qvplat::sim::Sound beeps;
    beeps.kind = "sync_beeps";
    // 20 * log10(0.5) is about -6.0206, so this is half of full scale.
    beeps.dbfs = -6.0206;   // 0.5
    qvplat::OwnRenderSound beep;
    // A missing beep is reported but does not end the run; the window still flashes.
    if (!beep.start(f.device_id, beeps)) env.err("card sync: no beep (the output device refused a float stream)\n");

    const double t0 = env.now();
    bool drawn_white = false;   // the class brush paints the window black
    // The clock is read again after each sleep, so the run ends by elapsed time and not by a
    // number of passes. A stop is seen after about one 2 ms sleep.
    for (double t = t0; r.duration_s > t - t0 && !f.stop_asked.load(); t = env.now()) {
        const SyncPatternPoint p = sync_pattern_at(t);
        // Only the change from black to white counts, so a flash seen on many passes adds one.
        if (p.white != drawn_white) {
            drawn_white = p.white;
            if (p.white) f.flashes.fetch_add(1);
        }
        env.sleep_ms(2);
    }
    beep.stop();
    window.close();
    env.out(qv::printf_text("card sync: done (%d flashes)\n", f.flashes.load()));
}

SyncFlash::SyncFlash(Body body) : body_(std::move(body)) {}

SyncFlash::~SyncFlash() {
    stop_asked.store(true);
    std::thread t;
    {
        // The handle is moved out under the lock and joined outside it. A body that calls stop
        // needs mu_ as well, and joining with the lock held would leave both waiting for each
        // other.
        std::lock_guard<std::mutex> lock(mu_);
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
}

void SyncFlash::start(const SyncRequest& r) {
    // Held until the handle is stored, so a body that calls stop sees it.
    std::lock_guard<std::mutex> lock(mu_);
    // A thread that has finished stays joinable until it is joined, so stop must be called between
    // two runs even when `running` is already false.
    if (thread_.joinable()) throw std::logic_error("the previous sync window thread was not joined");
    SyncRequest run = r;
    run.duration_s = sync_seconds(r);
    flashes.store(0);
    // Set before the thread exists, so a caller that looks right after start sees a run in
    // progress and does not begin a second one.
    running.store(true);
    // running drops again when no thread starts; the failure goes on to the caller.
    struct Unstarted {
        std::atomic<bool>& running;
        bool started = false;
        ~Unstarted() {
            if (!started) running.store(false);
        }
    } unstarted{running};
    // The request is captured by value because the caller's copy may be gone while the body runs.
    // The SyncFlash itself is captured by pointer; its destructor joins the thread before the
    // members go.
    thread_ = qvplat::start_thread("sync-window", [this, run] {
        // running drops when the body returns, however it returns.
        struct Done {
            std::atomic<bool>& running;
            ~Done() { running.store(false); }
        } done{running};
        body_(*this, run);
    });
    unstarted.started = true;
}

void SyncFlash::stop() {
    // Set before anything can return or throw, so a body that calls stop on itself gets the
    // exception but is still asked to end.
    stop_asked.store(true);
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!thread_.joinable()) return;
        // The check comes before the move, so the handle stays in thread_ and another thread can
        // still join it.
        if (thread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "the sync window cannot stop itself");
        t = std::move(thread_);
    }
    t.join();
}

SyncLoop::SyncLoop(SenderState& st, SyncFlash& flash, SyncLoopSetup setup, std::function<int()> anticheat_probe)
    : st_(st), flash_(flash), setup_(std::move(setup)), probe_(std::move(anticheat_probe)) {}

void SyncLoop::start(SyncRequest r) {
    flash_.stop();   // joins a thread that has finished
    // The stop call above has just set this flag; left set, it would end the new run at its first
    // loop test.
    flash_.stop_asked.store(false);
    flash_.start(r);
}

// One turn of the sender's loop. Stops are handled before new requests, so a stop and a request
// found in the same turn end the old run and begin the new one.
void SyncLoop::turn(double now) {
    // The exchange clears the stop even when nothing is running, so an old stop can't end a later
    // run.
    if (st_.sync_stop.exchange(false) && flash_.running.load()) {
        flash_.stop();
        flash_.stop_asked.store(false);
        flash_.env.out("card sync: stopped by the streaming PC\n");
    }
    if (setup_.card) {
        // Self sync requests are not served in capture-card mode.
        if (st_.card_sync_id.load() != 0 && !flash_.running.load()) {
            st_.card_sync_id.store(0);
            start(card_sync_request(setup_));
        }
    } else if (st_.self_sync_id.load() != 0 && !flash_.running.load()) {
        // The id is taken before the checks, so a refused request is reported once and not tried
        // again on each turn.
        const std::int64_t id = st_.self_sync_id.exchange(0);
        // The probe runs only when the monitor was found, and only a result of 0 lets the flash
        // start.
        if (setup_.monitor_found && probe_() == 0) {
            SyncRequest r;
            r.sync = true;
            r.self_sync = true;
            r.screen = setup_.monitor;
            r.duration_s = 20.0;
            start(r);
            guard_ = SelfSyncGuard{true, now, now + 1.0};
        } else {
            flash_.env.out(qv::printf_text(
                "self sync check: not started (id %lld): an anti-cheat service may be running\n",
                static_cast<long long>(id)));
        }
    }
    // Asked on each turn, also while nothing flashes. When a reason comes back, the thread is
    // joined, the stop flag cleared for the next run and the guard disarmed.
    if (const auto why = self_sync_stop_reason(guard_, now, flash_.running.load(), probe_)) {
        flash_.stop();
        flash_.stop_asked.store(false);
        guard_.active = false;
        flash_.env.out("self sync check: stopped (" + *why + ")\n");
    }
    // Published last, so it reflects the starts and stops of this same turn. A flash in
    // capture-card mode sets it too.
    st_.self_sync_busy.store(flash_.running.load());
}

SyncRequest card_sync_request(const SyncLoopSetup& setup) {
    // Window choice and screen come from the command line's request; the mode flags and the 20 s
    // length are fixed here whatever that request held.
    SyncRequest r = setup.card_request;
    r.card = true;
    r.sync = true;
    r.self_sync = false;
    r.duration_s = 20.0;
    return r;
}

SyncLoopSetup sync_loop_setup(const SenderSettings& s, bool monitor_found) {
    SyncLoopSetup setup;
    setup.card = s.card;
    setup.monitor_found = monitor_found;
    setup.monitor = s.monitor;
    setup.card_request.card = s.card;
    setup.card_request.sync_window = s.card_sync_window;
    setup.card_request.card_monitor = s.card_monitor_given;
    setup.card_request.screen = s.screen_number;
    return setup;
}

}  // namespace qvsend
