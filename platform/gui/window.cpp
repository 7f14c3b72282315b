/*
 * Implements windows, message queues and timers on one process-wide state guarded by a single
 * mutex. A post lands in the queue of the window's owning thread and wakes it; get_message on that
 * thread picks the next message and dispatch_message runs the window's procedure. Paints and timer
 * ticks are not queued but kept as a flag and a due time, and become messages when the owner asks.
 * Window procedures and journaling run with the lock released, so a procedure may call back into
 * these functions.
 */
#include "platform/gui/window.h"

#include <algorithm>

#include "platform/fault.h"
#include "platform/gui/gui_state.h"
#include "platform/gui/notify_icon.h"
#include "platform/keys/hash.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"

namespace qvplat::gui {
namespace detail {

State& state() {
    static State s;
    return s;
}

// The returned pointer shares ownership, so a thread waiting on the queue keeps it alive by
// itself.
std::shared_ptr<Queue> queue_of(State& s, std::uint32_t thread) {
    auto& q = s.queues[thread];
    if (!q) q = std::make_shared<Queue>();
    return q;
}

// The owner is looked up at posting time. Handle 0 is no window, so a thread message cannot go
// this way; post_quit_message fills the queue directly.
bool post_locked(State& s, const Message& m) {
    auto it = s.windows.find(m.window);
    if (it == s.windows.end()) return false;
    auto q = queue_of(s, it->second.thread);
    q->messages.push_back(m);
    q->wake.notify_all();
    return true;
}

void journal(const char* kind, sim::Json fields) { (void)sim::journal_append(kind, fields); }

std::string input_channel() { return "gui-" + std::to_string(current_process_id()); }
std::string menu_channel() { return "gui-menu-" + std::to_string(current_process_id()); }

}  // namespace detail

using namespace detail;

namespace {

sim::Json window_fields(const char* event, WindowHandle w, const Win& win) {
    return {{"event", event}, {"hwnd", w}, {"title", win.title}, {"class", win.cls}};
}

// Call with the lock held. get_message uses it to decide whether the thread reads user input at
// all.
bool owns_windows(State& s, std::uint32_t thread) {
    return std::any_of(s.windows.begin(), s.windows.end(), [&](const auto& e) { return e.second.thread == thread; });
}

// The pause between two inbox reads while get_message waits, and so roughly the longest a click
// goes unnoticed by an idle thread.
constexpr auto input_poll = std::chrono::milliseconds(50);

}  // namespace

// Handles count up from the initial 0x7A0000, so the first is 0x7A0001 and 0 remains free to mean
// failure. The window starts hidden and valid: no paint is due until it is shown or invalidated.
WindowHandle create_window(const WindowSpec& spec) {
    if (spec.width <= 0 || spec.height <= 0 || fault::hit("gui.create_window")) return 0;
    State& s = state();
    Win win;
    win.thread = current_thread_id();
    win.proc = spec.proc ? spec.proc : WindowProc(default_window_proc);
    win.title = spec.title;
    win.cls = spec.class_name;
    win.width = spec.width;
    win.height = spec.height;
    WindowHandle w;
    {
        std::lock_guard lk(s.mu);
        w = ++s.next_handle;
        s.windows[w] = win;
    }
    sim::Json f = window_fields("create", w, win);
    f["width"] = win.width;
    f["height"] = win.height;
    journal("window", f);
    return w;
}

// Works in two locked steps with the procedure called between them. The window still exists while
// it handles wm::destroy, so the procedure can still query it or kill its timers. Messages already
// queued for the window stay there, and dispatch_message ignores them.
bool destroy_window(WindowHandle w) {
    State& s = state();
    WindowProc proc;
    {
        std::lock_guard lk(s.mu);
        auto it = s.windows.find(w);
        if (it == s.windows.end()) return false;
        proc = it->second.proc;
    }
    proc(w, wm::destroy, 0, 0);
    Win gone;
    {
        std::lock_guard lk(s.mu);
        auto it = s.windows.find(w);
        // The window can vanish while the procedure runs, through another destroy call. That call
        // has done the cleanup and the journaling, so this one just reports success.
        if (it == s.windows.end()) return true;
        gone = it->second;
        s.windows.erase(it);
        std::erase_if(s.timers, [&](const Timer& t) { return t.window == w; });
        // An icon left behind could still be picked as the target of a click, whose message would
        // then reach no window.
        std::erase_if(s.icons, [&](const Icon& i) { return i.window == w; });
    }
    journal("window", window_fields("destroy", w, gone));
    return true;
}

bool is_window(WindowHandle w) {
    State& s = state();
    std::lock_guard lk(s.mu);
    return s.windows.count(w) != 0;
}

// Only a real change is journaled, and only the step from hidden to visible asks for a paint.
// Showing a visible window again has no effect.
bool show_window(WindowHandle w, bool show) {
    State& s = state();
    Win win;
    bool before = false;
    {
        std::lock_guard lk(s.mu);
        auto it = s.windows.find(w);
        if (it == s.windows.end()) return false;
        before = it->second.visible;
        it->second.visible = show;
        if (show && !before) it->second.invalid = true;   // a window that appears paints itself
        win = it->second;
        if (show && !before) queue_of(s, win.thread)->wake.notify_all();
    }
    if (before != show) journal("window", window_fields(show ? "show" : "hide", w, win));
    return before;
}

bool is_window_visible(WindowHandle w) {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.windows.find(w);
    return it != s.windows.end() && it->second.visible;
}

// No stacking order is kept: the call checks that the window exists and journals the request.
bool set_foreground_window(WindowHandle w) {
    State& s = state();
    Win win;
    {
        std::lock_guard lk(s.mu);
        auto it = s.windows.find(w);
        if (it == s.windows.end()) return false;
        win = it->second;
    }
    journal("window", window_fields("foreground", w, win));
    return true;
}

void allow_set_foreground_window() { journal("window", {{"event", "allow_foreground"}}); }

bool invalidate(WindowHandle w) {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.windows.find(w);
    if (it == s.windows.end()) return false;
    it->second.invalid = true;
    queue_of(s, it->second.thread)->wake.notify_all();
    return true;
}

void painted(WindowHandle w, const std::uint8_t* bgra, int width, int height) {
    State& s = state();
    Win win;
    {
        std::lock_guard lk(s.mu);
        auto it = s.windows.find(w);
        if (it == s.windows.end()) return;
        win = it->second;
    }
    IconImage picture;   // the same short hash as icons get
    picture.size = width;
    // Packs B, G, R, A into one number, which icon_hash takes apart into the same byte order:
    // bytes 10 20 30 FF become 0xFF302010. A null buffer or an empty size leaves no pixels, and
    // the entry carries the hash of empty data.
    if (bgra != nullptr && width > 0 && height > 0) {
        picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (std::size_t i = 0; i < picture.pixels.size(); ++i)
            picture.pixels[i] = static_cast<std::uint32_t>(bgra[4 * i]) | static_cast<std::uint32_t>(bgra[4 * i + 1]) << 8 |
                                static_cast<std::uint32_t>(bgra[4 * i + 2]) << 16 |
                                static_cast<std::uint32_t>(bgra[4 * i + 3]) << 24;
    }
    sim::Json f = window_fields("paint", w, win);
    f["width"] = width;
    f["height"] = height;
    f["hash"] = icon_hash(picture);
    journal("window", f);
}

bool client_size(WindowHandle w, int& width, int& height) {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.windows.find(w);
    if (it == s.windows.end()) return false;
    width = it->second.width;
    height = it->second.height;
    return true;
}

// On wm::close, destroy_window calls the window's procedure again with wm::destroy; when that is
// this function it returns 0, so the nesting ends there.
std::int64_t default_window_proc(WindowHandle w, std::uint32_t message, std::uint64_t, std::int64_t) {
    if (message == wm::close) destroy_window(w);
    return 0;
}

bool post_message(WindowHandle w, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
    State& s = state();
    std::lock_guard lk(s.mu);
    return post_locked(s, {w, message, wparam, lparam});
}

void post_quit_message(int exit_code) {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto q = queue_of(s, current_thread_id());
    // Goes behind the messages already queued for this thread. The code is sign-extended, so -1 is
    // stored as 0xFFFFFFFFFFFFFFFF and casts back to -1.
    q->messages.push_back({0, wm::quit, static_cast<std::uint64_t>(static_cast<std::int64_t>(exit_code)), 0});
    q->wake.notify_all();
}

// Each pass of the loop looks for a queued message, an invalid window and a due timer, in that
// order, and returns the first it finds. Otherwise it reads user input if that is due, or sleeps
// until the next deadline or a wake-up, and starts over.
bool get_message(Message& out) {
    State& s = state();
    const std::uint32_t me = current_thread_id();
    // Starting at the present makes a call that finds nothing else read the inbox at once, before
    // its first sleep.
    Clock::time_point next_input = Clock::now();
    std::unique_lock lk(s.mu);
    auto q = queue_of(s, me);
    for (;;) {
        if (!q->messages.empty()) {
            out = q->messages.front();
            q->messages.pop_front();
            // The quit message is taken off the queue like any other and handed out too, so the
            // caller can read the exit code; a later call would wait again.
            return out.message != wm::quit;
        }
        for (auto& [w, win] : s.windows) {
            if (win.thread == me && win.invalid) {
                // Cleared before the paint is handled, so an invalidate made during the painting
                // leads to another paint. With several invalid windows the lowest handle goes
                // first.
                win.invalid = false;   // BeginPaint validates
                out = {w, wm::paint, 0, 0};
                return true;
            }
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point wake_at = Clock::time_point::max();
        // Points into s.timers, which stays valid because the lock is held until the tick is
        // returned. Of several due timers the one longest overdue wins; wake_at gathers the
        // earliest deadline of this thread's timers.
        Timer* due = nullptr;
        for (Timer& t : s.timers) {
            auto it = s.windows.find(t.window);
            if (it == s.windows.end() || it->second.thread != me) continue;
            if (t.due <= now && (due == nullptr || t.due < due->due)) due = &t;
            wake_at = std::min(wake_at, t.due);
        }
        if (due != nullptr) {
            // One tick however late: the next is a whole interval from now.
            due->due = now + std::chrono::milliseconds(due->interval_ms);
            out = {due->window, wm::timer, due->id, 0};
            return true;
        }
        if (owns_windows(s, me)) {
            if (now >= next_input) {
                // take_user_input locks the same mutex, so it must be released here. Meanwhile
                // windows, timers and queues may change, so the loop starts over instead of using
                // what it found before.
                lk.unlock();
                take_user_input();
                lk.lock();
                next_input = Clock::now() + input_poll;
                continue;
            }
            wake_at = std::min(wake_at, next_input);
        }
        // With no timer and no window there is no deadline, and only a notify on the queue ends
        // the sleep. Any wake-up, even a spurious one, just leads to another pass.
        if (wake_at == Clock::time_point::max())
            q->wake.wait(lk);
        else
            q->wake.wait_until(lk, wake_at);
    }
}

// The procedure is copied out under the lock, so it can destroy its own window while it runs. A
// message whose window has gone since it was posted gives 0.
std::int64_t dispatch_message(const Message& m) {
    if (m.window == 0) return 0;
    State& s = state();
    WindowProc proc;
    {
        std::lock_guard lk(s.mu);
        auto it = s.windows.find(m.window);
        if (it == s.windows.end()) return 0;
        proc = it->second.proc;
    }
    return proc(m.window, m.message, m.wparam, m.lparam);
}

bool set_timer(WindowHandle w, std::uint32_t id, std::uint32_t interval_ms) {
    State& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.windows.find(w);
    if (it == s.windows.end()) return false;
    // An interval of 0 or 1 becomes 10, which also keeps a timer from being due on every pass.
    interval_ms = std::max<std::uint32_t>(interval_ms, 10);   // USER_TIMER_MINIMUM
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(interval_ms);
    // Window and id together name a timer: setting one again replaces its interval and restarts
    // the wait.
    auto t = std::find_if(s.timers.begin(), s.timers.end(), [&](const Timer& x) { return x.window == w && x.id == id; });
    if (t != s.timers.end())
        *t = {w, id, interval_ms, due};
    else
        s.timers.push_back({w, id, interval_ms, due});
    // An owner already asleep chose its deadline without this timer, so it must wake and work it
    // out anew.
    queue_of(s, it->second.thread)->wake.notify_all();
    return true;
}

// Ticks are never queued, so once this returns get_message produces no further one for the timer.
bool kill_timer(WindowHandle w, std::uint32_t id) {
    State& s = state();
    std::lock_guard lk(s.mu);
    return std::erase_if(s.timers, [&](const Timer& t) { return t.window == w && t.id == id; }) != 0;
}

Point cursor_pos() {
    State& s = state();
    {
        std::lock_guard lk(s.mu);
        if (s.last_click) return *s.last_click;
    }
    // Takes the first attached monitor: a right edge of 1920 and a bottom of 1080 give 1800, 1060,
    // the same point as the fallback used when none is attached.
    for (const MonitorInfo& m : monitors())
        if (m.attached) return {m.rect.right - 120, m.rect.bottom - 20};
    return {1800, 1060};
}

}  // namespace qvplat::gui
