#pragma once
// Windows of this process on the machine's desktop. The simulated desktop
// draws a window from its content description, so a window this process
// paints names the painting as its content; the window captures then see it
// like any other window. Closed on destruction.
#include <string>

#include "platform/system/desktop.h"
#include "platform/sim/machine.h"

namespace qvplat {

// How an own window differs from a plain top-level window.
struct OwnWindowStyle {
    bool tool_window = false;    // a tool window (kept off the taskbar and the window lists)
    bool hides_pointer = false;  // its class hides the mouse pointer over it
};

class OwnWindow {
public:
    OwnWindow() = default;
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;
    ~OwnWindow() { close(); }
    // Opens a visible top-level window of this process with the given client
    // rectangle, on top of the z-order. False when the desktop refuses it.
    bool open(const std::string& title, const std::string& cls, const ScreenRect& rect, const sim::Content& content,
              const OwnWindowStyle& style = {});
    void close();
    WindowHandle handle() const { return hwnd_; }

private:
    WindowHandle hwnd_ = 0;
};

// A sound this process plays on a render endpoint (empty id: the default
// endpoint of the console role). What plays there reaches the endpoint's
// loopback. Stopped on destruction.
class OwnRenderSound {
public:
    OwnRenderSound() = default;
    OwnRenderSound(const OwnRenderSound&) = delete;
    OwnRenderSound& operator=(const OwnRenderSound&) = delete;
    ~OwnRenderSound() { stop(); }
    bool start(const std::string& endpoint_id, const sim::Sound& sound);
    void stop();
    bool playing() const { return playing_; }

private:
    bool playing_ = false;
};

}  // namespace qvplat
