/*
 * Shows the file-open dialog by journaling what it offers, polling the inbox until an answer
 * arrives and journaling the outcome. The wait runs on the calling thread without the GUI lock, so
 * other threads can go on using their windows. A second function makes the invisible window such a
 * dialog can hang from; it is an ordinary entry in the shared window map.
 */
#include <chrono>
#include <thread>

#include "platform/fault.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/gui_state.h"
#include "platform/sim/control.h"
#include "platform/process/process.h"

namespace qvplat::gui {

using namespace detail;

namespace {

// How often a waiting dialog looks at the inbox.
constexpr auto answer_poll = std::chrono::milliseconds(20);

// A "path" key decides alone: an entry with an empty path is refused even if it also says
// "cancel". An entry refused here leaves the dialog waiting.
bool is_answer(const sim::Json& j) {
    if (!j.is_object()) return false;
    if (j.contains("path")) return j["path"].is_string() && !j["path"].get<std::string>().empty();
    return j.value("cancel", false) || j.value("fail", false);
}

}  // namespace

FileOpenResult show_file_open_dialog(WindowHandle owner, const FileOpenSpec& spec, std::string& path) {
    path.clear();
    sim::Json types = sim::Json::array();
    for (const FileType& t : spec.types) types.push_back({{"name", t.name}, {"spec", t.spec}});
    journal("file_dialog", {{"event", "shown"},
                            {"owner", owner},
                            {"title", spec.title},
                            {"types", types},
                            {"type_index", spec.type_index},
                            {"options", spec.options}});
    // There is no timeout: the calling thread stays in this loop, taking no window messages, until
    // an entry passes is_answer.
    std::optional<sim::Json> answer;
    while (!(answer = sim::inbox_take_first("file-dialog", is_answer))) std::this_thread::sleep_for(answer_poll);
    FileOpenResult r = FileOpenResult::failed;
    // Same precedence as is_answer, so a path wins over "cancel". What remains can only be a
    // "fail" entry, for which the initial value stands.
    if (answer->contains("path")) {
        path = (*answer)["path"].get<std::string>();
        r = FileOpenResult::chosen;
    } else if (answer->value("cancel", false)) {
        r = FileOpenResult::cancelled;
    }
    sim::Json f = {{"event", "closed"},
                   {"result", r == FileOpenResult::chosen ? "chosen" : r == FileOpenResult::cancelled ? "cancelled"
                                                                                                       : "failed"}};
    f["path"] = r == FileOpenResult::chosen ? sim::Json(path) : sim::Json(nullptr);
    journal("file_dialog", f);
    return r;
}

// Fills in the window entry itself because create_window refuses a size of 0 x 0. The calling
// thread becomes the owner, and the default procedure lets a close message destroy the window.
WindowHandle create_owner_window(Point at) {
    if (fault::hit("gui.create_window")) return 0;
    State& s = state();
    Win win;
    win.thread = current_thread_id();
    win.proc = WindowProc(default_window_proc);
    win.cls = "Static";
    WindowHandle w;
    {
        std::lock_guard lk(s.mu);
        w = ++s.next_handle;
        s.windows[w] = win;
    }
    journal("window", {{"event", "create"},
                       {"hwnd", w},
                       {"title", ""},
                       {"class", "Static"},
                       {"x", at.x},
                       {"y", at.y},
                       {"width", 0},
                       {"height", 0},
                       {"styles", {"popup", "tool_window", "topmost"}}});
    return w;
}

}  // namespace qvplat::gui
