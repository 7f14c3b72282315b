// quorvane-sim commands that act as the user of the GUI (platform/gui/).
#include "platform/sim/gui_commands.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/sim/control.h"

namespace qvplat::sim {

const char* const gui_commands_usage =
    "  click [--pid PID] left|right|double [CHOICE]   click the notify icon (right: choose the menu\n"
    "                                 item CHOICE, by its text); PID: the tray whose icon was added last\n"
    "  choose [--pid PID] TEXT        the next menu's choice, queued\n"
    "  balloon-click [--pid PID]      click the balloon on show\n"
    "  session-end [--pid PID]        the user's session ends (WM_ENDSESSION)\n"
    "  close-gui [--pid PID] [HWND]   the user closes the process's window(s)\n"
    "  answer yes|no|ok|cancel [--caption TEXT] [--text PART]   answer the next matching message box\n"
    "  file-answer PATH | --cancel | --fail                     answer the next file-open dialog\n"
    "  tray [--pid PID]               the notify icon as last shown (name, tooltip) and the last balloon\n";

// Replays the journal from the start, so the answer reflects the order of events. After add 10,
// add 20, delete 10 the result is 20, because a delete counts only for the pid currently
// remembered.
unsigned tray_icon_pid() {
    unsigned pid = 0;
    for (const Json& j : journal_read()) {
        if (!j.is_object() || j.value("kind", "") != "tray_icon" || !j["pid"].is_number_integer()) continue;
        const std::string op = j.value("op", "");
        const unsigned p = j["pid"].get<unsigned>();
        if (op == "add")
            pid = p;
        else if (op == "delete" && p == pid)
            pid = 0;
    }
    return pid;
}

namespace {

// Takes "--pid N" out of args; the tray's pid when absent. 0: none found.
unsigned take_pid(std::vector<std::string>& args) {
    // The search starts at 1 to leave the command name alone and stops where no value could
    // follow. A value that is not a number reads as 0, which callers treat as no tray.
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--pid") {
            const unsigned long v = std::strtoul(args[i + 1].c_str(), nullptr, 10);
            // Option and value are both removed so the remaining arguments sit where they would
            // without --pid: click --pid 42 left becomes click left, with 42 returned.
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            return static_cast<unsigned>(v);
        }
    return tray_icon_pid();
}

// Turns the result of inbox_push into an exit code: 0 when queued, 1 with a message on failure.
int push(const std::string& channel, const Json& item) {
    if (inbox_push(channel, item) == Err::ok) return 0;
    std::fprintf(stderr, "quorvane-sim: could not queue the input\n");
    return 1;
}

int no_tray() {
    std::fputs("quorvane-sim: no process shows a notify icon (give --pid PID)\n", stderr);
    return 1;
}

}  // namespace

std::optional<int> run_gui_command(const std::vector<std::string>& in) {
    if (in.empty()) return std::nullopt;
    std::vector<std::string> a = in;
    // This reference survives take_pid, because erasing from index 1 onwards does not move element
    // 0.
    const std::string& cmd = a[0];
    if (cmd == "click") {
        const unsigned pid = take_pid(a);
        // Exit code 2 marks wrong usage and is decided before the pid is looked at; 1 means the
        // command was understood but could not be done.
        if (a.size() < 2 || (a[1] != "left" && a[1] != "right" && a[1] != "double")) return 2;
        if (pid == 0) return no_tray();
        Json item = {{"event", a[1]}};
        if (a.size() >= 3) item["choose"] = a[2];
        // The channel carries the pid, for example "gui-42", so each process has its own queue.
        // The characters must stay within what inbox_push accepts.
        return push("gui-" + std::to_string(pid), item);
    }
    if (cmd == "choose") {
        const unsigned pid = take_pid(a);
        if (a.size() < 2) return 2;
        if (pid == 0) return no_tray();
        // Menu choices have a channel of their own, so a queued choice does not mix with the
        // clicks in "gui-42".
        return push("gui-menu-" + std::to_string(pid), {{"choose", a[1]}});
    }
    if (cmd == "balloon-click" || cmd == "session-end" || cmd == "close-gui") {
        const unsigned pid = take_pid(a);
        if (pid == 0) return no_tray();
        Json item = {{"event", cmd == "balloon-click" ? "balloon_click" : cmd == "session-end" ? "session_end" : "close"}};
        // Base 0 accepts both 65546 and 0x1000a for the same handle. Without a handle the item has
        // no "hwnd" key.
        if (cmd == "close-gui" && a.size() >= 2) item["hwnd"] = std::strtoull(a[1].c_str(), nullptr, 0);
        return push("gui-" + std::to_string(pid), item);
    }
    if (cmd == "answer") {
        if (a.size() < 2) return 2;
        Json item = {{"answer", a[1]}};
        // Options come in pairs of name and value, in either order; an unknown name is wrong usage
        // and nothing is queued.
        for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
            if (a[i] == "--caption")
                item["caption"] = a[i + 1];
            else if (a[i] == "--text")
                item["text"] = a[i + 1];
            else
                return 2;
        }
        return push("message-box", item);
    }
    if (cmd == "file-answer") {
        if (a.size() < 2) return 2;
        return push("file-dialog", a[1] == "--cancel" ? Json{{"cancel", true}}
                                   : a[1] == "--fail" ? Json{{"fail", true}}
                                                      : Json{{"path", a[1]}});
    }
    if (cmd == "tray") {
        const unsigned pid = take_pid(a);
        if (pid == 0) return no_tray();
        // Both start as JSON null, which is what gets printed when the process has no such record.
        Json icon, balloon;
        for (const Json& j : journal_read()) {
            if (!j.is_object() || !j["pid"].is_number_integer() || j["pid"].get<unsigned>() != pid) continue;
            if (j.value("kind", "") == "tray_icon") {
                if (!icon.is_object()) icon = Json::object();
                // Fields are merged over the records, so one that carries no tooltip leaves the
                // last known tooltip in place. A balloon, by contrast, is replaced whole by the
                // newer record.
                for (const char* k : {"op", "icon", "tooltip"})
                    if (j.contains(k)) icon[k] = j[k];
            } else if (j.value("kind", "") == "balloon") {
                balloon = j;
            }
        }
        std::cout << Json{{"pid", pid}, {"icon", icon}, {"balloon", balloon}}.dump(1, ' ', false,
                                                                                 Json::error_handler_t::replace)
                  << "\n";
        return 0;
    }
    // Not a GUI command: the caller can go on to try its other commands.
    return std::nullopt;
}

}  // namespace qvplat::sim
