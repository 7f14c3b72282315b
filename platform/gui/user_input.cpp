// What the user does, read from the simulated machine's inbox and posted to
// the windows of this process.
#include <sys/stat.h>

#include "platform/gui/gui_state.h"
#include "platform/gui/notify_icon.h"
#include "platform/sim/control.h"

namespace qvplat::gui::detail {

namespace {

// Most polls find nothing: look at the file before taking the machine's lock.
bool input_waiting() {
    auto root = sim::folder();
    if (!root) return true;   // in-process input is cheap to ask for
    struct stat st {};
    const std::string p = (*root / "inbox" / (input_channel() + ".jsonl")).string();
    // A missing or empty file ends the poll here, without the take.
    return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

std::optional<IconEvent> icon_event(const std::string& name) {
    if (name == "left") return IconEvent::left_up;
    if (name == "right") return IconEvent::right_up;
    if (name == "double") return IconEvent::left_double;
    if (name == "balloon_click") return IconEvent::balloon_click;
    return std::nullopt;
}

// Entries reaching this point have already left the inbox, so a malformed or unknown one is simply
// dropped. The lock is held to the end, which is why messages go out through post_locked:
// post_message would lock the same mutex again.
void apply(const sim::Json& j) {
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) return;
    const std::string event = j["event"].get<std::string>();
    State& s = state();
    std::lock_guard lk(s.mu);
    if (auto e = icon_event(event)) {
        if (s.icons.empty()) return;
        // The first icon in the list is the default target, also when "id" matches none. If
        // several icons share the id, the last one wins.
        Icon icon = s.icons.front();
        if (j.contains("id") && j["id"].is_number_unsigned())
            for (const Icon& i : s.icons)
                if (i.id == j["id"].get<std::uint32_t>()) icon = i;
        // Position and menu choice are stored before the message is posted and under the same
        // lock, so the procedure handling the click finds them in place.
        if (j.contains("x") && j.contains("y") && j["x"].is_number_integer() && j["y"].is_number_integer())
            s.last_click = Point{j["x"].get<std::int32_t>(), j["y"].get<std::int32_t>()};
        if (j.contains("choose") && j["choose"].is_string()) s.pending_choice = j["choose"].get<std::string>();
        // The icon id travels in wparam and the event in lparam: "right" arrives with lparam
        // 0x0205.
        post_locked(s, {icon.window, icon.callback, icon.id, static_cast<std::int64_t>(*e)});
        return;
    }
    if (event == "session_end" || event == "close") {
        const std::uint32_t message = event == "session_end" ? wm::endsession : wm::close;
        const std::uint64_t wparam = event == "session_end" ? 1 : 0;
        std::vector<WindowHandle> targets;
        // Without "hwnd" every window of the process is a target; with one, only the window whose
        // handle equals it, and a value that is not an unsigned number matches none.
        for (const auto& [w, win] : s.windows)
            if (!j.contains("hwnd") || (j["hwnd"].is_number_unsigned() && j["hwnd"].get<WindowHandle>() == w))
                targets.push_back(w);
        for (WindowHandle w : targets) post_locked(s, {w, message, wparam, 0});
    }
}

}  // namespace

void take_user_input() {
    if (!input_waiting()) return;
    while (auto j = sim::inbox_take(input_channel())) apply(*j);
}

}  // namespace qvplat::gui::detail
