#pragma once
// The GUI service's process-wide state, shared by its source files (not for
// callers outside platform/gui/).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/window.h"
#include "platform/sim/store.h"

namespace qvplat::gui::detail {

using Clock = std::chrono::steady_clock;

struct Queue {
    std::deque<Message> messages;
    std::condition_variable wake;
};

struct Win {
    std::uint32_t thread = 0;
    WindowProc proc;
    std::string title;
    std::string cls;
    int width = 0;
    int height = 0;
    bool visible = false;
    bool invalid = false;
};

struct Timer {
    WindowHandle window = 0;
    std::uint32_t id = 0;
    std::uint32_t interval_ms = 0;
    Clock::time_point due;
};

struct Icon {
    WindowHandle window = 0;
    std::uint32_t id = 0;
    std::uint32_t callback = 0;
};

struct State {
    std::mutex mu;
    std::map<std::uint32_t, std::shared_ptr<Queue>> queues;   // by thread id
    std::map<WindowHandle, Win> windows;
    std::vector<Timer> timers;
    std::vector<Icon> icons;
    std::optional<std::string> pending_choice;   // the menu choice a click carried
    std::optional<Point> last_click;
    WindowHandle next_handle = 0x7A0000;
};

State& state();
// The queue of a thread, made on first use. Call with state().mu held.
std::shared_ptr<Queue> queue_of(State& s, std::uint32_t thread);
// Posts to a window's owning thread. Call with state().mu held.
bool post_locked(State& s, const Message& m);

// Journal entry of the GUI service (errors are dropped: the journal only
// observes).
void journal(const char* kind, sim::Json fields);
// Inbox channel names of this process.
std::string input_channel();   // "gui-<pid>"
std::string menu_channel();    // "gui-menu-<pid>"

// Reads the user's input for this process and posts it (called by
// get_message while its thread owns windows, without the lock held).
void take_user_input();

}  // namespace qvplat::gui::detail
