#pragma once
// The one application window: the tray's side of the page's long poll
// (GET /api/window), of its window identification (GET /api/window/here),
// and the raise that brings the page's window forward or asks for a new one.
//
// Every page keeps one long poll open. A raise bumps the raise number, which
// wakes the page; the page comes forward and reports on its next poll whether
// it is visible, focused and on screen. A page that does not report in time,
// or reports badly, is retired with every other page so far, and the caller
// opens one new window. After a new window, raises do nothing for a while
// (the hold-off) until the new page's first poll arrives.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qvpw {

// What bringing a window forward did.
struct Raise {
    bool ok = false;          // it was a live application window and was raised
    bool restored = false;    // it was minimised and has been restored
    bool shown = false;       // it was hidden and has been shown
    bool off_screen = false;  // after the raise no monitor holds it
};

}  // namespace qvpw

namespace qvweb {

struct WindowTimings {
    std::uint64_t alive_ms = 3000;       // a page counts as alive this long after its last poll
    std::uint64_t raise_wait_ms = 1500;  // how long a raise waits for the page's report
    std::uint64_t poll_ms = 10000;       // how long a long poll waits for a raise
    std::uint64_t hold_off_ms = 5000;    // after a new window, raises open none for this long
};

// What the registry asks of the desktop; unset members use the real ones.
struct WindowHooks {
    std::function<qvpw::Raise(std::uint64_t window)> raise_play;
    std::function<std::uint64_t()> foreground;
    std::function<bool(std::uint64_t window)> is_ui_window;
    std::function<std::uint64_t()> now_ms;  // a monotonic tick count
};

class WindowRegistry {
public:
    explicit WindowRegistry(WindowTimings timings = {}, WindowHooks hooks = {});

    // GET /api/window with its query (gen, page, vis, foc, on).
    std::string window_api(std::string_view query);
    // GET /api/window/here with its query (page, step, blur).
    std::string window_here_api(std::string_view query);
    // True when a page's window is in front, or a window was opened less than
    // the hold-off ago; false when a new window must be opened.
    bool raise_ui_window();
    // Ends every long poll at once, and every one that comes later.
    void quit();

private:
    std::uint64_t now() const;
    std::string retire_reply(std::uint32_t page) const;

    WindowTimings timings_;
    WindowHooks hooks_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::uint32_t next_page_ = 1;
    std::uint64_t raise_ = 1;
    std::uint32_t retired_up_to_ = 0;
    std::uint64_t last_contact_ = 0;
    std::int32_t waiting_ = 0;
    std::uint64_t answered_up_to_ = 0;
    struct Answer {
        bool answered = false, visible = false, focused = false, on_screen = false;
    } answer_;
    bool move_ = false;
    std::uint64_t hold_off_until_ = 0;
    std::uint64_t known_window_ = 0;
    std::uint32_t known_page_ = 0;
    std::uint32_t pending_page_ = 0;
    std::uint64_t pending_blur_ = 0;
    std::uint64_t pending_window_ = 0;
    bool quit_ = false;
};

// The tray's registry.
WindowRegistry& window_registry();

}  // namespace qvweb
