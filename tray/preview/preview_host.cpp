/*
 * Runs one preview child process at a time for as long as callers keep renewing it. ensure()
 * records what is wanted, moves the deadline on and spawns on the calling thread; three detached
 * threads then read the child's output into the shared state, write keep-alive bytes and watch for
 * a reason to stop. The shared state sits under one mutex, which is released for spawning, pipe
 * traffic and waiting for exits, so the conditions for a start are checked again once it is
 * retaken. A current child is stopped in two steps: detach() retires it under the lock, then
 * stop_sequence() ends it without the lock.
 */
#include "tray/preview/preview_host.h"

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "capture/anticheat.h"
#include "common/caught.h"
#include "platform/system/clock.h"
#include "platform/process/own_exe.h"
#include "platform/process/thread_start.h"
#include "tray/supervise/liveness.h"

namespace qvpvhost {

using namespace std::chrono_literals;

// ---- StopEvent, Child --------------------------------------------------------

void StopEvent::set() {
    {
        std::lock_guard lk(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

bool StopEvent::is_set() {
    std::lock_guard lk(mu_);
    return set_;
}

bool StopEvent::wait(int ms) {
    std::unique_lock lk(mu_);
    // The predicate makes a wait that begins after set() return at once, and keeps a spurious
    // wakeup from ending it early.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return set_; });
}

Child::Child(qvplat::Process process, qvplat::PipeEnd input, qvplat::PipeEnd output)
    : process_(std::move(process)), input_(std::move(input)), output_(std::move(output)) {
    pid_ = process_.pid();
    output_fd_.store(output_.native_fd());
}

bool Child::write_input(std::string_view bytes) {
    // The keep-alive thread and a stopping thread can reach the input together; the lock keeps the
    // pipe from being closed in the middle of a write.
    std::lock_guard lk(input_lock_);
    return input_.valid() && input_.write(bytes) == qvplat::Err::ok;
}

void Child::close_input() {
    std::lock_guard lk(input_lock_);
    input_.close();
}

bool Child::read_output(void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    // Only the reader thread reads and closes the output.
    return output_.valid() && output_.read(buffer, size, got) == qvplat::Err::ok;
}

void Child::close_output() { output_.close(); }

bool Child::exited() {
    std::lock_guard lk(process_lock_);
    return !process_.valid() || process_.wait(0);
}

// Polls every 10 ms instead of blocking, so process_lock_ is free between polls and terminate()
// can get in. The exit test comes before the time test, so even ms 0 checks once.
bool Child::wait_exit(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (exited()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

void Child::terminate(std::uint32_t code) {
    std::lock_guard lk(process_lock_);
    if (process_.valid()) (void)process_.terminate(code);
}

// ---- the host ---------------------------------------------------------------

struct PreviewHost::Core : std::enable_shared_from_this<PreviewHost::Core> {
    PreviewHostHooks hooks;
    std::mutex mu;
    std::condition_variable cv;
    PreviewShared s;

    std::uint64_t now() const { return hooks.tick(); }

    void prune() {  // lock held
        std::erase_if(s.retired, [](const std::shared_ptr<Child>& c) { return c->exited(); });
    }

    // Takes the current child out (lock held); the caller runs the stop sequence.
    std::shared_ptr<Child> detach() {
        std::shared_ptr<Child> c = std::move(s.current);
        s.current.reset();
        s.frames.clear();
        s.statuses.clear();
        s.mic_tick = 0;
        s.running = PreviewParams{};
        if (c) {
            // stopping is set before the event, so a worker woken by the event already sees it and
            // leaves its loop.
            c->stopping.store(true);
            c->stop_event.set();
            // The retired entry blocks new starts until the process has exited, which keeps two
            // children from running side by side.
            s.retired.push_back(c);
        }
        return c;
    }

    // Call this without the lock: it takes mu itself and can wait 1.5 s for a voluntary exit plus
    // 2 s after terminate(). A null child is accepted, so callers can pass on whatever detach()
    // returned. A child that outlives both waits stays on the retired list for a later prune().
    void stop_sequence(const std::shared_ptr<Child>& c) {
        if (!c) return;
        // The keep-alive thread of an adopted child closes the input itself on its way out; a
        // child never adopted has no such thread.
        if (!c->adopted.load()) c->close_input();
        if (!c->wait_exit(1500)) {
            c->terminate(1);
            (void)c->wait_exit(2000);
        }
        {
            std::lock_guard lk(mu);
            prune();
        }
        cv.notify_all();
    }

    void worker_done() {
        {
            std::lock_guard lk(mu);
            --s.workers;
        }
        cv.notify_all();
    }

    bool start_worker(const char* name, std::function<void()> body) {
        {
            std::lock_guard lk(mu);
            // Counted before the thread starts, so a worker that finishes at once cannot take the
            // count below zero and shutdown() cannot miss it. A failed start takes the count back.
            ++s.workers;
        }
        if (qvplat::start_detached_thread(name, std::move(body))) return true;
        worker_done();
        return false;
    }

    void reader(std::shared_ptr<Child> c) {
        qvcap::PreviewPipeParser parser;
        std::vector<char> buf(16384);
        std::vector<qvcap::PreviewMessage> msgs;
        for (;;) {
            std::size_t got = 0;
            if (!c->read_output(buf.data(), buf.size(), got) || got == 0) break;
            // Reading goes on after a stop or a format error, with the data thrown away, so the
            // child cannot block on a full pipe instead of exiting.
            if (c->stopping.load() || c->broken.load()) continue;
            msgs.clear();
            if (!parser.feed(buf.data(), got, msgs)) {
                c->broken.store(true);
                c->stop_event.set();
                continue;
            }
            if (msgs.empty()) continue;
            std::lock_guard lk(mu);
            // Messages that arrive before adoption or after detach() are dropped here. They have
            // already been through the parser, so one split across two reads still comes out whole
            // later.
            if (s.current != c) continue;
            const std::uint64_t t = now();
            for (const auto& m : msgs) PreviewHost::apply(s, m, t);
        }
        c->close_output();
        c->output_ended.store(true);
        // Wakes the watchdog at once to collect the ended child, without waiting out its
        // one-second sleep.
        c->stop_event.set();
        worker_done();
    }

    void keepalive_writer(std::shared_ptr<Child> c) {
        while (!c->stopping.load()) {
            bool want = false;
            {
                std::lock_guard lk(mu);
                // Past the deadline the bytes stop although the pipe stays open; the watchdog then
                // detaches the child at its next round.
                want = s.current == c && now() < s.deadline;
            }
            if (want && !c->write_input(std::string_view("\x01", 1))) break;
            c->stop_event.wait(250);
        }
        c->close_input();
        worker_done();
    }

    void watchdog(std::shared_ptr<Child> c) {
        c->stop_event.wait(1000);
        while (!c->stopping.load()) {
            // Both hooks run before the lock is taken, so a slow probe does not hold up the routes
            // that read the shared state.
            const bool sending = hooks.sender_running();
            const int ac = hooks.anticheat(true);
            std::shared_ptr<Child> gone;
            {
                std::lock_guard lk(mu);
                // Another thread has already detached this child and runs its stop sequence.
                if (s.current != c) break;
                if (c->ended() || s.shutting_down || s.held || sending || ac != 0 || now() >= s.deadline)
                    gone = detach();
            }
            if (gone) {
                stop_sequence(gone);
                break;
            }
            c->stop_event.wait(1000);
        }
        worker_done();
    }

    std::vector<std::string> command_line(const PreviewParams& p) {
        std::vector<std::string> argv = hooks.program();
        argv.insert(argv.end(), {"--preview", "--w", std::to_string(p.width)});
        if (p.screens_on && p.screen_count > 0) {
            std::string digits;
            // A count of 3 gives "123"; a count of 12 is capped and gives "12345678".
            for (int i = 1; i <= std::min(p.screen_count, 8); ++i) digits.push_back(static_cast<char>('0' + i));
            argv.insert(argv.end(), {"--screens", digits});
        }
        const auto hex64 = [](const std::string& id) {
            return id.size() == 64 &&
                   id.find_first_not_of("0123456789abcdef") == std::string::npos;
        };
        if (hex64(p.camera_id)) argv.insert(argv.end(), {"--camera", p.camera_id});
        if (hex64(p.mic_id)) argv.insert(argv.end(), {"--mic", p.mic_id});
        return argv;
    }

    std::shared_ptr<Child> spawn(const PreviewParams& p) {
        if (hooks.anticheat(false) != 0) return nullptr;
        qvplat::SpawnOptions so;
        so.argv = command_line(p);
        so.in = qvplat::Stdio::pipe();
        so.out = qvplat::Stdio::pipe();
        so.err = qvplat::Stdio::null();
        qvplat::Spawned sp;
        if (qvplat::spawn(so, sp) != qvplat::Err::ok) return nullptr;
        (void)::fcntl(sp.out.native_fd(), F_SETPIPE_SZ, 65536);
        auto c = std::make_shared<Child>(std::move(sp.process), std::move(sp.in), std::move(sp.out));
        // The worker lambdas hold the core by shared pointer, so a thread that outlasts shutdown's
        // wait still has valid state to use.
        auto self = shared_from_this();
        if (!start_worker("pv-reader", [self, c] { self->reader(c); })) {
            c->stopping.store(true);
            c->stop_event.set();
            {
                std::lock_guard lk(mu);
                s.retired.push_back(c);
            }
            stop_sequence(c);
            return nullptr;
        }
        // A sender or anti-cheat service may have appeared during the spawn, so both are checked
        // again before the go byte is written. A child that fails here is retired and stopped
        // without it.
        if (hooks.anticheat(false) == 0 && !hooks.sender_running() && c->write_input("G")) return c;
        {
            std::lock_guard lk(mu);
            s.retired.push_back(c);
        }
        c->stopping.store(true);
        c->stop_event.set();
        c->close_input();
        stop_sequence(c);
        return nullptr;
    }

    // Decides the fate of a child spawned without the lock. A hold, a shutdown or a different
    // request may have come in meanwhile: if width 320 was spawned and 640 is now wanted, the
    // child is dropped and a later ensure() starts the right one.
    void adopt_or_drop(std::shared_ptr<Child> c, const PreviewParams& p) {
        bool adopted = false;
        {
            std::lock_guard lk(mu);
            if (c && !s.held && !s.shutting_down && s.wanted == p && !s.current) {
                s.current = c;
                s.running = p;
                c->adopted.store(true);
                adopted = true;
            } else if (c) {
                c->stopping.store(true);
                c->stop_event.set();
                s.retired.push_back(c);
            }
        }
        if (adopted) {
            auto self = shared_from_this();
            const bool writer = start_worker("pv-keepalive", [self, c] { self->keepalive_writer(c); });
            const bool dog = start_worker("pv-watchdog", [self, c] { self->watchdog(c); });
            if (!writer || !dog) {
                // Without its workers the child is neither fed nor watched.
                std::shared_ptr<Child> gone;
                {
                    std::lock_guard lk(mu);
                    if (s.current == c) gone = detach();
                }
                // stop_sequence() leaves an adopted child's input to the keep-alive thread, which
                // does not exist here.
                if (!writer) c->close_input();
                stop_sequence(gone);
            }
        } else if (c) {
            stop_sequence(c);
        }
    }

    void ensure(PreviewParams p) {
        std::shared_ptr<Child> gone;
        {
            std::lock_guard lk(mu);
            // A camera child that ended by itself uses up its grant, so the camera does not
            // restart without a new one.
            if (s.current && !s.running.camera_id.empty() && s.current->ended()) s.grant.clear();
            // Without a matching grant in use only the camera is removed; screens and microphone
            // still go ahead. This precedes the comparison below, so a camera lacking its grant
            // also replaces a child that shows it.
            if (!p.camera_id.empty() && !(s.grant.in_use && s.grant.camera_id == p.camera_id)) p.camera_id.clear();
            s.wanted = p;
            s.deadline = now() + preview_deadline_ms;
            if (s.current) {
                if (s.running == p && !s.current->ended()) return;
                gone = detach();
            }
        }
        stop_sequence(gone);
        {
            std::lock_guard lk(mu);
            prune();
            const std::uint64_t t = now();
            // The lock was released during the stop, so everything is tested afresh. A refused
            // start is not queued; it takes another ensure() call. Spacing is strict: after a
            // spawn at tick 5000, tick 6000 is refused and 6001 allowed.
            if (s.current || !p.wants() || !(s.wanted == p) || s.held || s.spawning || s.shutting_down ||
                !s.retired.empty() || (s.spawned_once && t - s.last_spawn <= preview_spawn_spacing_ms))
                return;
            s.spawning = true;
            s.spawned_once = true;
            s.last_spawn = t;
        }
        std::shared_ptr<Child> c;
        // An exception must not skip the reset of spawning below, or every later start would be
        // refused.
        try {
            c = spawn(p);
        } catch (...) {
            qv::log_caught("preview start");
            c.reset();
        }
        adopt_or_drop(std::move(c), p);
        {
            std::lock_guard lk(mu);
            // Cleared only after adopt_or_drop(), so a thread in wait_spawn() wakes to find the
            // child either current or already put through its stop sequence.
            s.spawning = false;
        }
        cv.notify_all();
    }

    // Waits (lock held) up to 5 s while a spawn is under way; false when it still is.
    bool wait_spawn(std::unique_lock<std::mutex>& lk) {
        return cv.wait_for(lk, 5s, [this] { return !s.spawning; });
    }
};

PreviewHost::PreviewHost(PreviewHostHooks hooks) : core_(std::make_shared<Core>()) {
    if (!hooks.program) hooks.program = [] { return std::vector<std::string>{qvplat::own_exe_path().string()}; };
    if (!hooks.tick) hooks.tick = [] { return qvplat::tick_count_ms(); };
    if (!hooks.sender_running) hooks.sender_running = [] { return qv::sender_running(); };
    if (!hooks.anticheat) hooks.anticheat = [](bool force) { return qvcap::anticheat_probe_cached(force); };
    core_->hooks = std::move(hooks);
}

PreviewHost::~PreviewHost() { shutdown(); }

void PreviewHost::ensure(const PreviewParams& p) { core_->ensure(p); }

void PreviewHost::stop(bool forget) {
    std::shared_ptr<Child> gone;
    {
        std::lock_guard lk(core_->mu);
        gone = core_->detach();
        // Resetting wanted also makes adopt_or_drop() reject a child whose spawn is still under
        // way.
        if (forget) core_->s.wanted = PreviewParams{};
        core_->s.grant.clear();
    }
    core_->stop_sequence(gone);
}

bool PreviewHost::hold_for_start() {
    Core& c = *core_;
    std::shared_ptr<Child> gone;
    {
        std::unique_lock lk(c.mu);
        // Set before the wait, so no new spawn begins and one in progress is not adopted. It stays
        // set even when this returns false, until release_hold() is called.
        c.s.held = true;
        if (!c.wait_spawn(lk)) return false;
        gone = c.detach();
        c.s.wanted = PreviewParams{};
        c.s.grant.clear();
    }
    c.stop_sequence(gone);
    std::lock_guard lk(c.mu);
    c.prune();
    return c.s.retired.empty();
}

void PreviewHost::release_hold() {
    {
        std::lock_guard lk(core_->mu);
        core_->s.held = false;
    }
    core_->cv.notify_all();
}

void PreviewHost::shutdown() {
    Core& c = *core_;
    std::shared_ptr<Child> gone;
    {
        std::unique_lock lk(c.mu);
        // No method here clears this flag again. A second call, such as the destructor's after an
        // explicit shutdown, finds no child to stop.
        c.s.shutting_down = true;
        (void)c.wait_spawn(lk);
        gone = c.detach();
        c.s.wanted = PreviewParams{};
        c.s.grant.clear();
    }
    c.stop_sequence(gone);
    std::unique_lock lk(c.mu);
    c.cv.wait_for(lk, 2s, [&c] { return c.s.workers == 0; });
}

// Call this without the host lock, which the last step takes. A hold or a shutdown is also
// reported as "sending".
std::string PreviewHost::pause_reason() {
    if (core_->hooks.sender_running()) return "sending";
    if (core_->hooks.anticheat(false) != 0) return "anticheat";
    return held_or_shutting_down() ? "sending" : "";
}

bool PreviewHost::held_or_shutting_down() {
    std::lock_guard lk(core_->mu);
    return core_->s.held || core_->s.shutting_down;
}

std::unique_lock<std::mutex> PreviewHost::lock() { return std::unique_lock(core_->mu); }
PreviewShared& PreviewHost::shared() { return core_->s; }
std::uint64_t PreviewHost::now() const { return core_->now(); }

void PreviewHost::apply(PreviewShared& s, const qvcap::PreviewMessage& m, std::uint64_t now) {
    const std::string& p = m.payload;
    if (m.type == qvcap::preview_picture) {
        const auto* b = reinterpret_cast<const unsigned char*>(p.data());
        const std::size_t n = p.size();
        // A picture must begin with the JPEG start marker FF D8 and finish with the end marker FF
        // D9; otherwise the slot keeps its previous picture and status.
        if (n < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[n - 2] != 0xFF || b[n - 1] != 0xD9) return;
        s.frames[m.slot] = p;
        s.statuses[m.slot] = "ok";
    } else if (m.type == qvcap::preview_level) {
        if (p.size() != 8) return;
        std::uint32_t bits = 0;
        // Builds the float from little-endian bytes on any host: 00 00 A0 C1 becomes 0xC1A00000,
        // which is -20.0 dB.
        for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(p[static_cast<std::size_t>(i)]);
        float db = 0;
        std::memcpy(&db, &bits, sizeof db);
        if (!std::isfinite(db) || db < -200.0f || db > 20.0f) return;
        s.mic_peak_db = db;
        s.mic_clip = p[4] != 0;
        s.mic_tick = now;
        s.statuses[qvcap::preview_slot_mic] = "ok";
    } else if (m.type == qvcap::preview_status) {
        if (p.size() > qvcap::preview_max_status) return;
        s.statuses[m.slot] = p;
        // Removes the last picture too, so an image taken before the screen became protected is
        // not served any longer.
        if (p == "screen_protected") s.frames.erase(m.slot);
    }
}

PreviewHost& preview_host() {
    static PreviewHost host;
    return host;
}

}  // namespace qvpvhost
