/*
 * Changes desktop windows by copying a window out of the simulated machine, editing the copy and
 * handing it back, and finds the primary monitor.
 */
#include "platform/appwin/window_control.h"

#include "platform/sim/control.h"
#include "platform/sim/machine.h"

namespace qvplat {

bool show_window(WindowHandle hwnd, int cmd) {
    auto m = sim::machine();
    const sim::Window* found = m->window(hwnd);
    if (hwnd == 0 || found == nullptr) return false;
    sim::Window w = *found;
    const bool was_visible = w.visible;
    if (cmd == show_cmd_restore) {
        w.minimised = false;
        w.visible = true;
    } else if (cmd == show_cmd_show) {
        w.visible = true;
    } else {
        // Any other command changes nothing but still reports the visibility.
        return was_visible;
    }
    (void)sim::update_window(w);
    return was_visible;
}

bool set_foreground_window(WindowHandle hwnd) {
    if (hwnd == 0) return false;
    if (sim::set_foreground(hwnd) != Err::ok) return false;
    (void)sim::raise_window(hwnd);
    return true;
}

std::optional<ScreenRect> primary_work_area() {
    for (const MonitorInfo& mon : monitors()) {
        if (!mon.attached) continue;
        const ScreenRect& r = mon.rect;
        // Left and top are inclusive, right and bottom exclusive: a monitor starting at left 1920
        // does not hold 0,0.
        if (r.left <= 0 && 0 < r.right && r.top <= 0 && 0 < r.bottom) return r;
    }
    return std::nullopt;
}

}  // namespace qvplat
