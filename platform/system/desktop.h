#pragma once
// Window and monitor queries on the machine's desktop.
//
// Window handles are plain numbers (0 = none). Top-level windows are listed
// in z-order, topmost first, as EnumWindows gives them. Text is UTF-8 and
// whole; callers that mimic a fixed-size buffer cut it themselves.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvplat {
namespace sim {
struct Machine;
}

using WindowHandle = std::uint64_t;
using MonitorHandle = std::uint64_t;

struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool operator==(const ScreenRect&) const = default;
};

struct WindowInfo {
    WindowHandle hwnd = 0;
    std::uint32_t pid = 0;        // the owning process
    std::string title;
    std::string class_name;
    ScreenRect rect;
    bool visible = false;         // IsWindowVisible
    WindowHandle owner = 0;       // GetWindow(GW_OWNER)
    bool tool_window = false;     // WS_EX_TOOLWINDOW
    bool minimised = false;       // IsIconic
    std::uint32_t display_affinity = 0;
};

// The top-level windows, topmost first.
std::vector<WindowHandle> top_level_windows();
// Everything about one window; nullopt when it does not exist (any more).
std::optional<WindowInfo> window_info(WindowHandle hwnd);
bool is_window(WindowHandle hwnd);
// The foreground window, 0 when there is none.
WindowHandle foreground_window();
// GetAncestor(GA_ROOTOWNER): follows owners to the last one (the window itself
// when it has no owner); 0 when the window does not exist.
WindowHandle root_owner(WindowHandle hwnd);

struct MonitorInfo {
    MonitorHandle handle = 0;
    std::string device;           // "\\.\DISPLAY1"
    ScreenRect rect;
    bool attached = true;         // attached to the desktop
    std::uint32_t refresh_num = 60;
    std::uint32_t refresh_den = 1;
    bool protected_content = false;
    std::uint32_t adapter = 0;    // index of the adapter
    std::uint32_t output = 0;     // index of the output on its adapter
};

// Every output of every adapter, in adapter order and then output order.
std::vector<MonitorInfo> monitors();
// The same list for one reading of the machine: a caller that also reads the
// machine's outputs takes both from that one reading.
std::vector<MonitorInfo> monitors_of(const sim::Machine& m);
// MonitorFromWindow with MONITOR_DEFAULTTONULL: the attached monitor with the
// largest overlap with the window; 0 when it overlaps none or is gone.
MonitorHandle monitor_from_window(WindowHandle hwnd);

}  // namespace qvplat
