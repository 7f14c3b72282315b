/*
 * Turns the state of the known anti-cheat services into yes/no gates that are asked before another
 * process is opened or inspected. Two scans feed them: a two-valued one, combined with the user's
 * setting and cached, and a three-valued one, where a failed check denies permission just as a
 * live service does. The inspection and window tool gates ask the cached answer first and scan
 * afresh only if it allows them to go on. Hooks and the test clock share one mutex and are copied
 * out before they are called.
 */
#include "capture/anticheat.h"

#include <atomic>
#include <mutex>

#include "capture/detection_state.h"
#include "capture/game_lists.h"
#include "common/text/text.h"
#include "platform/system/clock.h"
#include "platform/process/processes.h"
#include "platform/system/registry.h"
#include "platform/system/services.h"

namespace qvcap {
namespace {

// Lies outside both answer ranges (0 to 1 and -1 to 1), so a probe's -1 is cached like any other
// answer.
constexpr std::int64_t no_answer = -2;

// Each cache keeps its answer and the tick it was taken at in two atomics and
// takes no lock: two threads may both refresh, and the later store wins.
std::atomic<std::int64_t> g_safe_answer{no_answer};
std::atomic<std::uint64_t> g_safe_tick{0};
std::atomic<std::int64_t> g_probe_answer{no_answer};
std::atomic<std::uint64_t> g_probe_tick{0};

std::mutex g_hooks_mu;
TraySenderHooks g_hooks;
std::function<std::uint64_t()> g_ticks;
std::atomic<bool> g_ticks_set{false};

bool anticheat_setting_on() {
    std::uint32_t v = 1;
    if (qvplat::reg_read_dword(qvplat::RegRoot::current_user, "Software\\Quorvane", "AntiCheatSafe", v) !=
        qvplat::Err::ok)
        return true;
    return v != 0;
}

}  // namespace

std::uint64_t detection_ticks() {
    // Without a test clock the caches stay lock-free.
    if (!g_ticks_set.load(std::memory_order_acquire)) return qvplat::tick_count_ms();
    // The copy is called after the lock is released, so a clock may itself call into this code
    // without deadlock. It can be empty if the source was cleared after the flag was read, hence
    // the fallback below.
    std::function<std::uint64_t()> t;
    {
        std::lock_guard lk(g_hooks_mu);
        t = g_ticks;
    }
    return t ? t() : qvplat::tick_count_ms();
}

bool anticheat_running() {
    auto scm = qvplat::ServiceManager::connect();
    if (!scm) return false;
    for (auto name : anticheat_services) {
        auto q = scm->query(name);
        // A service that cannot be opened or queried is passed over here, while anticheat_probe
        // turns a failed query into -1.
        if (q.open != qvplat::ServiceQuery::Open::ok || !q.status_ok) continue;
        if (q.state == qvplat::ServiceState::start_pending || q.state == qvplat::ServiceState::running) return true;
    }
    return false;
}

int anticheat_probe() {
    auto scm = qvplat::ServiceManager::connect();
    if (!scm) return -1;
    int r = 0;
    for (auto name : anticheat_services) {
        auto q = scm->query(name);
        if (q.open == qvplat::ServiceQuery::Open::ok) {
            if (!q.status_ok)
                r = -1;
            else if (q.state != qvplat::ServiceState::stopped)
                r = 1;
        } else if (q.open == qvplat::ServiceQuery::Open::failed) {
            r = -1;
        }
        // Only 1 ends the scan. A -1 stays unless a later service proves active: failed then
        // stopped gives -1, failed then running gives 1.
        if (r == 1) break;
    }
    return r;
}

bool anticheat_safe_active() {
    const std::uint64_t now = detection_ticks();
    const std::int64_t cached = g_safe_answer.load();
    // An answer taken at tick 1000 serves through 5999 and is renewed at 6000.
    if (cached != no_answer && now - g_safe_tick.load() < 5000) return cached != 0;
    const bool answer = anticheat_setting_on() && anticheat_running();
    g_safe_answer.store(answer ? 1 : 0);
    g_safe_tick.store(now);
    return answer;
}

int anticheat_probe_cached(bool force) {
    const std::uint64_t now = detection_ticks();
    const std::int64_t cached = g_probe_answer.load();
    if (!force && cached != no_answer && now - g_probe_tick.load() <= 999) return static_cast<int>(cached);
    const int answer = anticheat_probe();
    g_probe_answer.store(answer);
    g_probe_tick.store(now);
    return answer;
}

std::u16string process_image_path(std::uint32_t pid) {
    if (anticheat_safe_active()) return {};
    std::string path;
    if (qvplat::process_image_path_of(pid, path) != qvplat::Err::ok) return {};
    // Measured after conversion because the limit counts UTF-16 units; a longer path is dropped
    // whole, not cut short.
    std::u16string wide = qv::to_utf16(path);
    // The name buffer holds 260 units with the terminating zero.
    if (wide.size() >= 260) return {};
    return wide;
}

bool process_inspection_allowed() { return !anticheat_safe_active() && anticheat_probe() == 0; }

void set_tray_sender_hooks(TraySenderHooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(hooks);
}

bool legacy_window_tools_allowed() {
    TraySenderHooks h;
    {
        std::lock_guard lk(g_hooks_mu);
        h = g_hooks;
    }
    if (!h.legacy_window_capture_on || !h.legacy_window_capture_on()) return false;
    // Without a liveness hook the state is unknown, which is handled like a living sender.
    const qv::Liveness liveness = h.sender_liveness ? h.sender_liveness() : qv::Liveness::unknown;
    if (liveness != qv::Liveness::gone) {
        const bool own_window_sender = h.spawned_for_window && h.spawned_for_window() && h.reap_sender && h.reap_sender();
        if (!own_window_sender) return false;
    }
    if (anticheat_safe_active()) return false;
    return anticheat_probe() == 0;
}

void set_tick_source_for_test(std::function<std::uint64_t()> ticks) {
    std::lock_guard lk(g_hooks_mu);
    g_ticks = std::move(ticks);
    g_ticks_set.store(static_cast<bool>(g_ticks), std::memory_order_release);
}

void reset_detection_state_for_test() {
    // The sentinel alone forces a new scan, whatever the tick; hooks and test clock stay set.
    g_safe_answer.store(no_answer);
    g_safe_tick.store(0);
    g_probe_answer.store(no_answer);
    g_probe_tick.store(0);
    reset_window_notices();
}

}  // namespace qvcap
