#pragma once
// The tray window: a hidden 520 x 180 window titled "Quorvane" that shows
// the status card, owns the notification-area icon and its one-second timer,
// answers the icon (clicks, balloon clicks, the menu) and the tray's private
// messages, and carries out the menu's commands.
#include <cstdint>
#include <functional>
#include <string>

namespace qv {

// Private window messages.
inline constexpr std::uint32_t msg_tray_icon = 0x8001;
inline constexpr std::uint32_t msg_tray_show = 0x8002;
inline constexpr std::uint32_t msg_open_ui = 0x8003;
inline constexpr std::uint32_t msg_tray_quit = 0x8009;
inline constexpr std::uint32_t msg_start_failed = 0x800A;

// What the window needs from parts of the program that arrive later (the
// application window, the camera handshake, the sound checks, the support
// logs). Unset members: the status window stands in for the application
// window, and the rest does nothing (the support logs answer an error).
struct TrayWindowHooks {
    std::function<bool()> open_ui_window;       // a new application window; false when none opened
    std::function<void()> start_raise_thread;   // bring the application window forward (or open one)
    std::function<void()> camera_ack_write;
    std::function<bool()> camera_off_request;
    std::function<bool()> musiccheck_running;
    std::function<std::string()> musiccheck_start;   // the start's message ("" for none)
    std::function<void()> musiccheck_cancel;
    std::function<void()> soundcheck_cancel;
    std::function<std::string(int& status)> support_logs;   // reply JSON; status 200 on success
};
void set_tray_window_hooks(TrayWindowHooks hooks);

struct TrayWindowOptions {
    bool background = false;    // show nothing at start
    int ui_port = 0;            // 0: no web server; the status window stands in
    std::uint64_t quiet_until_ms = 0;   // end of a quiet restart's window (monotonic ms)
    std::function<bool()> quit_requested;   // asked once the window exists: Quit came before it
};

// Creates the window, adds the icon, starts the timer, shows the card when
// asked, and runs the message loop until Quit. Returns the loop's exit code
// (0); -1 when the window could not be made.
int run_tray_window(const TrayWindowOptions& options);

// The tray window (0 before it exists and after it is gone).
std::uint64_t tray_window();
// Posts a private message to the tray window; false when there is none.
bool post_to_tray_window(std::uint32_t message);
// Joins the last menu Start and Stop threads (at shutdown).
void join_menu_threads();

// Writes the status card as a 520 x 180 top-down 32-bit BMP (or a PNG when
// the path ends in ".png"), for a demo state or the current status. 0, or 3
// when the file cannot be opened.
int render_status_card(const std::string& path, const std::string& state_name);

}  // namespace qv
