/*
 * Answers window and monitor queries by copying the simulated machine's records into the plain
 * structs of the header. The queries take the machine from sim::machine() themselves, except
 * monitors_of, which works on the one it is given. monitor_from_window builds on the others: it
 * takes the window's rectangle from window_info and compares it with the list from monitors.
 */
#include "platform/system/desktop.h"

#include <algorithm>

#include "platform/sim/machine.h"

namespace qvplat {
namespace {

WindowInfo info_of(const sim::Window& w) {
    WindowInfo i;
    i.hwnd = w.hwnd;
    i.pid = w.pid;
    i.title = w.title;
    i.class_name = w.cls;
    i.rect = {w.rect.left, w.rect.top, w.rect.right, w.rect.bottom};
    i.visible = w.visible;
    i.owner = w.owner;
    i.tool_window = w.tool_window;
    i.minimised = w.minimised;
    i.display_affinity = w.affinity;
    return i;
}

// Monitor handles: 0x10001 + the monitor's position in the list.
MonitorHandle monitor_handle(std::size_t index) { return 0x10001 + index; }

// Gives the shared area, or 0 when the rectangles only touch. Both spans must be positive, because
// rectangles apart on both axes have two negative spans with a positive product. {0,0,100,100} and
// {90,80,200,200} share 10 * 20 = 200.
std::int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
    std::int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
    std::int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return (w > 0 && h > 0) ? w * h : 0;
}

}  // namespace

std::vector<WindowHandle> top_level_windows() {
    auto m = sim::machine();
    std::vector<WindowHandle> out;
    out.reserve(m->windows.size());
    for (auto& w : m->windows) out.push_back(w.hwnd);
    return out;
}

std::optional<WindowInfo> window_info(WindowHandle hwnd) {
    auto m = sim::machine();
    const sim::Window* w = m->window(hwnd);
    if (hwnd == 0 || w == nullptr) return std::nullopt;
    return info_of(*w);
}

bool is_window(WindowHandle hwnd) { return hwnd != 0 && sim::machine()->window(hwnd) != nullptr; }

WindowHandle foreground_window() {
    auto m = sim::machine();
    // A stored handle that no longer names a window is reported as 0.
    return m->window(m->foreground) != nullptr ? m->foreground : 0;
}

WindowHandle root_owner(WindowHandle hwnd) {
    auto m = sim::machine();
    const sim::Window* w = m->window(hwnd);
    if (hwnd == 0 || w == nullptr) return 0;
    WindowHandle cur = hwnd;
    // Bounded walk: a cycle in a broken fixture must not hang the caller.
    for (int step = 0; step < 64; ++step) {
        const sim::Window* cw = m->window(cur);
        // An owner that does not exist ends the walk like no owner at all, so the result is a
        // window that exists.
        if (cw == nullptr || cw->owner == 0 || m->window(cw->owner) == nullptr) return cur;
        cur = cw->owner;
    }
    return cur;
}

std::vector<MonitorInfo> monitors() { return monitors_of(*sim::machine()); }

std::vector<MonitorInfo> monitors_of(const sim::Machine& m) {
    std::vector<MonitorInfo> out;
    for (std::size_t a = 0; a < m.adapters.size(); ++a) {
        for (std::size_t o = 0; o < m.adapters[a].outputs.size(); ++o) {
            const sim::Output& so = m.adapters[a].outputs[o];
            MonitorInfo mi;
            // The size before the push is a running index over all adapters. With two outputs on
            // adapter 0, the first output of adapter 1 gets 0x10003. Detached outputs are counted
            // too.
            mi.handle = monitor_handle(out.size());
            mi.device = so.device;
            mi.rect = {so.rect.left, so.rect.top, so.rect.right, so.rect.bottom};
            mi.attached = so.attached;
            mi.refresh_num = so.refresh_num;
            mi.refresh_den = so.refresh_den;
            mi.protected_content = so.protected_content;
            mi.adapter = static_cast<std::uint32_t>(a);
            mi.output = static_cast<std::uint32_t>(o);
            out.push_back(mi);
        }
    }
    return out;
}

MonitorHandle monitor_from_window(WindowHandle hwnd) {
    auto info = window_info(hwnd);
    if (!info) return 0;
    MonitorHandle best = 0;
    std::int64_t best_area = 0;
    for (auto& mon : monitors()) {
        if (!mon.attached) continue;
        std::int64_t a = overlap(mon.rect, info->rect);
        // The strict comparison keeps the earlier monitor on a tie and leaves 0 when nothing
        // overlaps.
        if (a > best_area) {
            best_area = a;
            best = mon.handle;
        }
    }
    return best;
}

}  // namespace qvplat
