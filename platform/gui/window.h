#pragma once
// Windows, their message queues and timers (the window-manager half of the
// GUI service).
//
// A window belongs to the thread that created it. Any thread may post to any
// window; the owning thread takes the messages with get_message and hands
// them to the window procedure with dispatch_message, as a Windows message
// loop does:
//
//     qvplat::gui::Message m;
//     while (qvplat::gui::get_message(m)) qvplat::gui::dispatch_message(m);
//
// get_message gives posted messages first, then WM_PAINT for a window that
// was invalidated, then WM_TIMER for a timer that is due (one pending tick
// per timer, never a backlog). While it waits it also reads what the user did
// (clicks on the notify icon, the end of the session) from the simulated
// machine's inbox channel "gui-<pid>" and posts it to the window concerned.
//
// What a person would see (a window created, shown, hidden, brought forward,
// painted, destroyed) goes to the machine's journal as kind "window" with
// "event", "hwnd", "title", "class" (and "width", "height", "hash" for a
// paint). Every function here is thread-safe.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/system/desktop.h"

namespace qvplat::gui {

using qvplat::WindowHandle;

// Window messages (the Windows numbers, so private messages keep theirs).
namespace wm {
inline constexpr std::uint32_t destroy = 0x0002;
inline constexpr std::uint32_t paint = 0x000F;
inline constexpr std::uint32_t close = 0x0010;
inline constexpr std::uint32_t quit = 0x0012;
inline constexpr std::uint32_t endsession = 0x0016;   // wparam 1: the session ends
inline constexpr std::uint32_t timer = 0x0113;        // wparam: the timer id
inline constexpr std::uint32_t user = 0x0400;
inline constexpr std::uint32_t app = 0x8000;          // private messages from here on
}  // namespace wm

struct Message {
    WindowHandle window = 0;     // 0 for a thread message (WM_QUIT)
    std::uint32_t message = 0;
    std::uint64_t wparam = 0;
    std::int64_t lparam = 0;
};

// The window procedure: called on the owning thread; its value is the
// message's result.
using WindowProc = std::function<std::int64_t(WindowHandle, std::uint32_t message, std::uint64_t wparam,
                                              std::int64_t lparam)>;

struct WindowSpec {
    std::string class_name;
    std::string title;
    int width = 0;               // the client area
    int height = 0;
    WindowProc proc;             // empty: default_window_proc
};

// Creates a hidden top-level window owned by the calling thread; 0 when the
// spec has no size. Fault point "gui.create_window" makes it fail.
WindowHandle create_window(const WindowSpec& spec);
// Sends WM_DESTROY to the procedure (on the calling thread) and forgets the
// window and its timers; posts to it are dropped from then on. False when it
// does not exist.
bool destroy_window(WindowHandle w);
bool is_window(WindowHandle w);
// ShowWindow(SW_SHOW / SW_HIDE): returns whether it was visible before.
bool show_window(WindowHandle w, bool show);
bool is_window_visible(WindowHandle w);
// SetForegroundWindow; false when the window does not exist.
bool set_foreground_window(WindowHandle w);
// AllowSetForegroundWindow(ASFW_ANY): only journaled.
void allow_set_foreground_window();
// InvalidateRect(whole client area): one WM_PAINT follows, however often it
// is called before the owner takes it.
bool invalidate(WindowHandle w);
// What a paint put on screen: journaled with a hash of the pixels (BGRA,
// width * height * 4 bytes, rows top-down) so tests can tell two pictures
// apart without reading pixels.
void painted(WindowHandle w, const std::uint8_t* bgra, int width, int height);
// The client size given at creation.
bool client_size(WindowHandle w, int& width, int& height);

// DefWindowProc: WM_CLOSE destroys the window; everything else gives 0.
std::int64_t default_window_proc(WindowHandle w, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);

// PostMessage from any thread; false when the window does not exist.
bool post_message(WindowHandle w, std::uint32_t message, std::uint64_t wparam = 0, std::int64_t lparam = 0);
// PostQuitMessage: get_message on the calling thread returns false (with the
// code in the message's wparam) once the messages posted before it are taken.
void post_quit_message(int exit_code);
// GetMessage: blocks until a message for the calling thread is there; false
// for WM_QUIT.
bool get_message(Message& out);
// DispatchMessage: calls the window's procedure (0 for a window that is gone
// or a thread message).
std::int64_t dispatch_message(const Message& m);

// SetTimer / KillTimer on a window of any thread; the ticks are delivered by
// the owning thread's get_message.
bool set_timer(WindowHandle w, std::uint32_t id, std::uint32_t interval_ms);
bool kill_timer(WindowHandle w, std::uint32_t id);

// GetCursorPos: where the user last clicked the notify icon, else a point
// near the bottom right of the primary screen (where the notification area
// is).
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
Point cursor_pos();

}  // namespace qvplat::gui
