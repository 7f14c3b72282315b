#pragma once
// The notification-area icon and its balloons (Shell_NotifyIcon).
//
// An icon is added for a window with a callback message; what the user does
// with it arrives at that window as the callback message with the event in
// lparam (icon_event below). Users act through the simulated machine's inbox
// channel "gui-<pid>" ({"event":"left"}, {"event":"right","choose":"Quit"},
// {"event":"double"}, {"event":"balloon_click"}, {"event":"session_end"};
// quorvane-sim's click, choose, balloon-click and session-end commands write
// them).
//
// Journal entries: kind "tray_icon" with "op" (add, modify, delete), "hwnd",
// "id", "icon" ({"name","size","badges","hash"} or null) and "tooltip" for
// add and modify; kind "balloon" with "title", "text", "icon" (none, info,
// warning, error) and "sound" for a modify that carries NIF_INFO.
// Every call is thread-safe.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/window.h"

namespace qvplat::gui {

// Events in the low word of the callback's lparam.
enum class IconEvent : std::uint32_t {
    left_up = 0x0202,          // WM_LBUTTONUP
    left_double = 0x0203,      // WM_LBUTTONDBLCLK
    right_up = 0x0205,         // WM_RBUTTONUP
    balloon_click = 0x0405,    // NIN_BALLOONUSERCLICK
};

// An icon picture: its resource name and size, the badges drawn on it, and
// its pixels (size x size, 0xAARRGGBB, rows top-down).
struct IconImage {
    std::string name;
    int size = 0;
    std::vector<std::string> badges;
    std::vector<std::uint32_t> pixels;
};

// NIF_* flags: which members a call sets.
namespace nif {
inline constexpr std::uint32_t message = 0x01;
inline constexpr std::uint32_t icon = 0x02;
inline constexpr std::uint32_t tip = 0x04;
inline constexpr std::uint32_t info = 0x10;
}  // namespace nif

enum class BalloonIcon { none, info, warning, error };

struct NotifyIconData {
    WindowHandle window = 0;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::uint32_t callback_message = 0;
    std::shared_ptr<const IconImage> icon;   // null: no icon
    std::string tooltip;                     // UTF-8, as the caller cut it
    std::string info_title;                  // balloon (with nif::info)
    std::string info_text;
    BalloonIcon info_icon = BalloonIcon::none;
    bool info_no_sound = false;
};

enum class NotifyOp { add, modify, remove };

// Shell_NotifyIcon. False when the window does not exist, an add repeats an
// icon, a modify or remove names none, or the fault point
// "gui.notify_icon.modify" (or ".add") fires.
bool shell_notify_icon(NotifyOp op, const NotifyIconData& data);

// A short hash of an icon's pixels (16 hex digits), as journaled.
std::string icon_hash(const IconImage& icon);

}  // namespace qvplat::gui
