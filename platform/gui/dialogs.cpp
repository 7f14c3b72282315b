/*
 * Answers popup menus, message boxes and file dialogs from queued replies instead of drawing
 * anything. Each call looks for a reply, checks it against what the dialog offers, writes the
 * request and its outcome to the journal, and returns the result. Without a usable reply the
 * outcome is the cautious one: no menu item, the first listed button, or no path.
 */
#include "platform/gui/dialogs.h"

#include "platform/gui/gui_state.h"
#include "platform/sim/control.h"

namespace qvplat::gui {

using namespace detail;

namespace {

sim::Json items_json(const std::vector<MenuItem>& items) {
    sim::Json list = sim::Json::array();
    for (const MenuItem& i : items) {
        if (i.separator)
            list.push_back({{"separator", true}});
        else
            list.push_back({{"text", i.text}, {"id", i.id}, {"greyed", i.greyed}, {"checked", i.checked}});
    }
    return list;
}

// A choice left in the shared state wins over the inbox, and either is used for one menu only. The
// lock is released before the inbox is read.
std::optional<std::string> menu_choice() {
    State& s = state();
    {
        std::lock_guard lk(s.mu);
        if (s.pending_choice) {
            std::optional<std::string> c = std::move(s.pending_choice);
            // A moved-from optional still counts as holding a value, so without this the next menu
            // would see a stale choice.
            s.pending_choice.reset();
            return c;
        }
    }
    if (auto j = sim::inbox_take(menu_channel()); j && j->is_object() && (*j)["choose"].is_string())
        return (*j)["choose"].get<std::string>();
    return std::nullopt;
}

// The buttons of a box type, in order, with the safe answer first.
std::vector<std::pair<const char*, int>> buttons_of(std::uint32_t type) {
    // Only the low four bits select the buttons, so flags above them change nothing here. The
    // order matters because box falls back to the first entry.
    switch (type & 0xF) {
        case mb::ok_cancel: return {{"cancel", id::cancel}, {"ok", id::ok}};
        case mb::yes_no_cancel: return {{"cancel", id::cancel}, {"yes", id::yes}, {"no", id::no}};
        case mb::yes_no: return {{"no", id::no}, {"yes", id::yes}};
        default: return {{"ok", id::ok}};
    }
}

int box(const std::string& text, const std::string& caption, std::uint32_t type, bool topmost) {
    const auto buttons = buttons_of(type);
    // A reply needs a string answer; caption and text are optional filters. The caption must be
    // equal, while the text may be a fragment: "Delete" fits a box asking "Delete file?".
    auto matches = [&](const sim::Json& j) {
        if (!j.is_object() || !j.contains("answer") || !j["answer"].is_string()) return false;
        if (j.contains("caption") && (!j["caption"].is_string() || j["caption"].get<std::string>() != caption))
            return false;
        if (j.contains("text") &&
            (!j["text"].is_string() || text.find(j["text"].get<std::string>()) == std::string::npos))
            return false;
        return true;
    };
    // Stays in force when no reply matches or the reply names a button this box lacks, such as
    // "yes" for an ok/cancel box.
    std::pair<const char*, int> answer = buttons.front();
    if (auto j = sim::inbox_take_first("message-box", matches)) {
        const std::string a = (*j)["answer"].get<std::string>();
        for (const auto& b : buttons)
            if (a == b.first) answer = b;
    }
    sim::Json f = {{"text", text}, {"caption", caption}, {"type", type}, {"answer", answer.first}};
    if (topmost) f["topmost"] = true;
    journal("message_box", f);
    return answer.second;
}

}  // namespace

std::uint32_t track_popup_menu(WindowHandle owner, const std::vector<MenuItem>& items, Point at) {
    std::uint32_t chosen = 0;
    std::string chosen_text;
    if (auto c = menu_choice()) {
        // Takes the first selectable item with exactly this text. Items with id 0 are passed over
        // because 0 is the result for nothing chosen.
        for (const MenuItem& i : items)
            if (!i.separator && i.text == *c && i.id != 0 && !i.greyed) {
                chosen = i.id;
                chosen_text = i.text;
                break;
            }
    }
    sim::Json f = {{"hwnd", owner}, {"x", at.x}, {"y", at.y}, {"items", items_json(items)}, {"chosen", chosen}};
    if (chosen != 0) f["chosen_text"] = chosen_text;
    journal("menu", f);
    return chosen;
}

int message_box(WindowHandle, const std::string& text, const std::string& caption, std::uint32_t type) {
    return box(text, caption, type, false);
}

int topmost_message_box(const std::string& text, const std::string& caption, std::uint32_t type) {
    return box(text, caption, type | mb::topmost | mb::set_foreground, true);
}

std::optional<std::string> open_file_dialog(WindowHandle owner, const std::string& title, const std::string& filter) {
    std::optional<std::string> path;
    // An empty path counts as no selection, so it is journaled as null and returned as nullopt.
    if (auto j = sim::inbox_take("file-dialog"); j && j->is_object() && (*j)["path"].is_string() &&
                                                 !(*j)["path"].get<std::string>().empty())
        path = (*j)["path"].get<std::string>();
    sim::Json f = {{"hwnd", owner}, {"title", title}, {"filter", filter}};
    f["path"] = path ? sim::Json(*path) : sim::Json(nullptr);
    journal("file_dialog", f);
    return path;
}

}  // namespace qvplat::gui
