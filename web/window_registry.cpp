/*
 * Pairs raises with page polls through one counter, raise_, which a single mutex guards along with
 * the rest of the state. A poll carrying the current number files its report and then parks; a
 * raise bumps the number, which releases the parked polls, and blocks until a poll returns with
 * the new one. The identification calls supply the window handle a raise uses; without it the
 * raise relies on the page alone. Retirement is one high-water mark, which works because page ids
 * are handed out in rising order.
 */
#include "web/window_registry.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/json/json_quote.h"
#include "platform/system/clock.h"
#include "platform/system/desktop.h"
#include "web/app_window.h"

namespace qvweb {
namespace {

// Page ids are 32-bit: a larger number (a made-up one) saturates, so it
// counts as "not below the next page id" and gets a fresh id.
std::uint32_t page_param(std::string_view query) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(qv::query_param_uint(query, "page"), std::numeric_limits<std::uint32_t>::max()));
}

std::string n(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// Fills each unset hook, so the other methods call them without a check.
WindowRegistry::WindowRegistry(WindowTimings timings, WindowHooks hooks)
    : timings_(timings), hooks_(std::move(hooks)) {
    if (!hooks_.raise_play) hooks_.raise_play = [](std::uint64_t w) { return qvwin::raise_play(w); };
    if (!hooks_.foreground) hooks_.foreground = [] { return qvplat::foreground_window(); };
    if (!hooks_.is_ui_window) hooks_.is_ui_window = [](std::uint64_t w) { return qvwin::is_ui_window(w); };
    if (!hooks_.now_ms) hooks_.now_ms = [] { return qvplat::tick_count_ms(); };
}

std::uint64_t WindowRegistry::now() const { return hooks_.now_ms(); }

// Reads raise_ without locking, so the caller must already hold lock_.
std::string WindowRegistry::retire_reply(std::uint32_t page) const {
    return "{\"gen\":" + n(raise_) + ",\"focus\":0,\"page\":" + n(page) + ",\"retire\":1}";
}

// With raise_ at 1, a poll with gen 0 returns at once with gen 1, and a poll with gen 1 parks. A
// raise to 2 wakes it with focus 1, and the next poll, with gen 2, delivers the report.
std::string WindowRegistry::window_api(std::string_view query) {
    const std::uint64_t gen = qv::query_param_uint(query, "gen");
    std::uint32_t page = page_param(query);
    const bool vis = qv::query_param_uint(query, "vis") == 1;
    const bool foc = qv::query_param_uint(query, "foc") == 1;
    const bool on = qv::query_param_uint(query, "on") == 1;

    std::unique_lock lock(lock_);
    if (page == 0 || page >= next_page_) {
        page = next_page_++;
        hold_off_until_ = 0;  // the new window has arrived
    }
    // Tested before last_contact_ is touched, so polls of a retired page cannot make a window seem
    // alive.
    if (page <= retired_up_to_) return retire_reply(page);
    last_contact_ = now();
    if (gen == raise_) {
        // The first report for a raise counts; later polls with the same number leave answer_ as
        // it is.
        if (answered_up_to_ < gen) {
            answered_up_to_ = gen;
            answer_ = {true, vis, foc, on};
            changed_.notify_all();
        }
        if (gen == raise_ && !quit_) {
            ++waiting_;
            changed_.wait_for(lock, std::chrono::milliseconds(timings_.poll_ms),
                              [&] { return raise_ != gen || quit_; });
            --waiting_;
            // The wait gave up the lock, so a raise may have retired this page meanwhile.
            if (page <= retired_up_to_) return retire_reply(page);
            last_contact_ = now();
        }
    }
    const bool focus = gen != 0 && gen != raise_;
    return "{\"gen\":" + n(raise_) + ",\"focus\":" + (focus ? "1" : "0") + ",\"page\":" + n(page) +
           ",\"move\":" + (move_ ? "1" : "0") + "}";
}

std::string WindowRegistry::window_here_api(std::string_view query) {
    const std::uint32_t page = page_param(query);
    const std::uint64_t step = qv::query_param_uint(query, "step");
    const std::uint64_t blur = qv::query_param_uint(query, "blur");
    static constexpr const char* no = "{\"ok\":0}";
    static constexpr const char* known = "{\"ok\":1,\"known\":1}";

    std::lock_guard lock(lock_);
    if (page == 0 || page <= retired_up_to_ || page >= next_page_) return no;
    if (known_page_ == page && known_window_ != 0 && hooks_.is_ui_window(known_window_)) return known;
    if (step == 1) {
        const std::uint64_t fg = hooks_.foreground();
        pending_page_ = page;
        pending_blur_ = blur;
        // Any other foreground window is stored as 0: step 1 still answers ok, and step 2 then
        // refuses.
        pending_window_ = fg != 0 && hooks_.is_ui_window(fg) ? fg : 0;
        return "{\"ok\":1}";
    }
    if (step == 2) {
        const bool same = pending_page_ == page && pending_blur_ == blur;
        const std::uint64_t window = pending_window_;
        // Cleared whether or not they matched, so every step 2 needs its own step 1.
        pending_page_ = 0;
        pending_blur_ = 0;
        pending_window_ = 0;
        if (same && window != 0 && hooks_.is_ui_window(window)) {
            known_window_ = window;
            known_page_ = page;
            return known;
        }
        return no;
    }
    return no;
}

bool WindowRegistry::raise_ui_window() {
    std::unique_lock lock(lock_);
    std::uint64_t t = now();
    if (hold_off_until_ != 0 && t < hold_off_until_) return true;
    // With the default timings, contact at 10000 still counts at 12999 but not at 13000. A parked
    // poll counts regardless, since it may wait longer than alive_ms.
    const bool alive = waiting_ > 0 || (last_contact_ != 0 && t - last_contact_ < timings_.alive_ms);
    if (alive) {
        const std::uint64_t window = known_window_;
        lock.unlock();
        // Window calls may wait on other processes: never under the lock.
        const qvpw::Raise r = window != 0 ? hooks_.raise_play(window) : qvpw::Raise{};
        lock.lock();
        move_ = r.off_screen;
        answer_ = {};
        const std::uint64_t target = ++raise_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(timings_.raise_wait_ms),
                          [&] { return answered_up_to_ >= target || quit_; });
        move_ = false;
        if (answered_up_to_ >= target && answer_.answered && answer_.visible && answer_.focused && answer_.on_screen)
            return true;
        // No page came forward: retire them all and open a new window.
        retired_up_to_ = next_page_ - 1;
        // The second bump releases polls already parked on target, which then find themselves
        // retired.
        ++raise_;
        known_window_ = 0;
        known_page_ = 0;
        changed_.notify_all();
        // The wait took time, so the hold-off is counted from a fresh reading.
        t = now();
    }
    hold_off_until_ = t + timings_.hold_off_ms;
    return false;
}

void WindowRegistry::quit() {
    std::lock_guard lock(lock_);
    quit_ = true;
    changed_.notify_all();
}

WindowRegistry& window_registry() {
    static WindowRegistry registry;
    return registry;
}

}  // namespace qvweb
