/*
 * Adds windows and sounds of this process to the simulated machine and takes them away again. Each
 * object remembers whether it has something there, by its handle or its playing flag. Opening or
 * starting again therefore first removes the former one, even if the new attempt then fails, and
 * closing or stopping twice does nothing.
 */
#include "platform/system/own_window.h"

#include <atomic>

#include "platform/fault.h"
#include "platform/process/process.h"
#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"

namespace qvplat {

bool OwnWindow::open(const std::string& title, const std::string& cls, const ScreenRect& rect,
                     const sim::Content& content, const OwnWindowStyle& style) {
    close();
    // A desktop that refuses new windows (a locked or ending session).
    if (fault::hit("desktop.window.create")) return false;
    // Handles of own windows: a range fixtures do not use, told apart by
    // process and by a per-process count.
    static std::atomic<std::uint32_t> next{1};
    const std::uint32_t pid = current_process_id();
    sim::Window w;
    // The process id sits above the low eight bits, which hold the count: process 0x12 with count
    // 3 gets 0x7E00001203.
    w.hwnd = 0x7E00000000ULL | (static_cast<std::uint64_t>(pid) << 8) | (next.fetch_add(1) & 0xFF);
    w.pid = pid;
    w.title = title;
    w.cls = cls;
    w.rect = rect;
    w.content = content;
    w.tool_window = style.tool_window;
    w.hides_pointer = style.hides_pointer;
    if (sim::add_window(w, true) != Err::ok) return false;
    // Stored only once the window was added, so close() has nothing to do after a failed open.
    hwnd_ = w.hwnd;
    return true;
}

void OwnWindow::close() {
    if (hwnd_ == 0) return;
    sim::close_window(hwnd_);
    hwnd_ = 0;
}

bool OwnRenderSound::start(const std::string& endpoint_id, const sim::Sound& sound) {
    stop();
    const auto model = sim::audio_model();
    if (!model) return false;
    const std::string id = endpoint_id.empty() ? model->default_render("console") : endpoint_id;
    const sim::AudioEndpoint* ep = model->render_endpoint(id);
    // An unknown or inactive endpoint is refused before any session is added.
    if (ep == nullptr || !ep->active()) return false;
    if (sim::add_playing_session(current_process_id(), ep->id, sound) != Err::ok) return false;
    playing_ = true;
    return true;
}

void OwnRenderSound::stop() {
    if (!playing_) return;
    sim::set_session_state(current_process_id(), "expired");
    playing_ = false;
}

}  // namespace qvplat
