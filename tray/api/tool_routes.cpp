/*
 * Lists windows and devices, starts the test tone and raises an app's mixer volume on this PC. The
 * device list and the volume change run this same program again with a command-line switch, and
 * the reply functions turn its printed text into JSON. The window list and the volume change hold
 * the main lock for their whole run. The test tone and sync fix work through the hooks set by
 * set_tool_hooks, which hooks_lock guards.
 */
#include "tray/api/tool_routes.h"

#include <mutex>

#include "capture/anticheat.h"
#include "common/process/child_process.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/text/text.h"
#include "platform/ascii.h"
#include "platform/system/desktop.h"
#include "platform/process/own_exe.h"
#include "platform/process/process.h"
#include "platform/process/processes.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "web/ui_api.h"

namespace qv {
namespace {

// Window classes of game engines, listed while processes may not be opened.
constexpr std::string_view engine_classes[] = {
    "UnrealWindow", "UnityWndClass",  "SDL_app",       "GLFW30",
    "CryENGINE",    "Valve001",       "SWT_Window0",   "LWJGL",
    "RiotWindowClass", "RobloxApp",   "CoD Black Ops", "OsWindow",
    "FrostbiteWindowClass", "Respawn001", "GxWindowClass", "TankWindowClass",
};
constexpr std::string_view never_listed[] = {"explorer.exe", "TextInputHost.exe", "ApplicationFrameHost.exe"};

// Letter case is ignored for ASCII, so "Explorer.EXE" matches "explorer.exe".
bool in_list(std::string_view text, const auto& list) {
    for (std::string_view item : list)
        if (qvplat::ascii_iequal(text, item)) return true;
    return false;
}

// Text as a fixed buffer of `units` UTF-16 units (the last one for the NUL) gives it.
std::string cut_units(std::string_view text, std::size_t units) {
    std::u16string wide = to_utf16(text);
    // Lengths count UTF-16 units, not bytes. With units at 256, a text of 255 units passes
    // unchanged and one of 256 or more is cut to 255.
    if (wide.size() < units) return std::string(text);
    wide.resize(units - 1);
    return to_utf8(wide);
}

std::mutex hooks_lock;
ToolHooks hooks;

// Hands out a copy, so a hook runs after hooks_lock is released; a hook that called set_tool_hooks
// under the lock would lock it a second time.
ToolHooks current_hooks() {
    std::lock_guard lock(hooks_lock);
    return hooks;
}

// Only the answer "live" counts. An unset hook or "unknown" reads as not live and lets the test
// tone go on to its next check.
bool streaming_pc_live() {
    const ToolHooks h = current_hooks();
    return h.streaming_pc_state && h.streaming_pc_state() == "live";
}

RouteReply live_refusal() { return {409, "{\"error\":\"Off while you are live\"}"}; }

}  // namespace

std::string window_list_json(std::uint32_t own_pid, bool anticheat_active) {
    std::string out = "[";
    bool first = true;
    for (qvplat::WindowHandle hwnd : qvplat::top_level_windows()) {
        const auto info = qvplat::window_info(hwnd);
        // A window may be gone between the listing and this query, in which case there is no info
        // and it is skipped.
        if (!info || !info->visible || info->owner != 0 || info->tool_window) continue;
        const std::string title = cut_units(info->title, 256);
        if (title.empty() || info->pid == own_pid) continue;
        const std::string cls = cut_units(info->class_name, 256);
        std::string exe;
        if (anticheat_active) {
            if (!in_list(cls, engine_classes)) continue;
        } else {
            std::string path;
            // When the path can't be read, exe stays empty and the window is still listed.
            if (qvplat::process_image_path_of(info->pid, path) == qvplat::Err::ok) {
                path = cut_units(path, 260);
                // Keeps the part after the last backslash: "C:\Games\a.exe" gives "a.exe". Without
                // a backslash, npos + 1 wraps to 0 and the whole text is kept.
                exe = path.substr(path.find_last_of('\\') + 1);
            }
        }
        // An empty exe matches nothing here, so this test drops no window while anti-cheat is
        // active; the class filter above has done the choosing.
        if (in_list(exe, never_listed)) continue;
        // first changes only for a window that is really written, so skipped windows leave no
        // stray comma.
        out += first ? "" : ",";
        first = false;
        // The handle is sent as a string because a JavaScript number holds whole values exactly
        // only up to 2^53.
        out += "{\"title\":\"" + json_escape_drop_ctl(title) + "\",\"exe\":\"" + json_escape_drop_ctl(exe) +
               "\",\"cls\":\"" + json_escape_drop_ctl(cls) + "\",\"hwnd\":\"" + std::to_string(hwnd) + "\"}";
    }
    return out + "]";
}

RouteReply personal_devices_reply(std::string_view output) {
    // Line breaks at the end are stepped over to find the closing brace, and are left out of the
    // reply. Empty output fails the prefix test and answers 503.
    std::size_t end = output.find_last_not_of("\r\n");
    if (output.starts_with("{\"cameras\":[") && end != std::string_view::npos && output[end] == '}')
        return {200, std::string(output.substr(0, end + 1))};
    return {503, "{\"error\":\"Could not list cameras and microphones\"}"};
}

std::string fixaudio_label(std::string_view exe) {
    // A name without a dot makes rfind give npos, and min then keeps the full name.
    std::string label(exe.substr(0, std::min(exe.size(), exe.rfind('.'))));
    static constexpr std::string_view shipping = "Client-Win64-Shipping";
    // "FooClient-Win64-Shipping.exe" becomes "Foo". A name that is nothing but the suffix is kept,
    // as the label would otherwise be empty.
    if (label.size() > shipping.size() && label.ends_with(shipping)) label.resize(label.size() - shipping.size());
    return label;
}

RouteReply fixaudio_reply(std::string_view exe, std::string_view output) {
    const std::string label = fixaudio_label(exe);
    // These phrases are matched against the tool's printed text, so the two must be changed
    // together. Output with neither phrase is reported as fixed; with both, the missing session
    // decides the text, while "already" is still 1.
    const bool no_session = output.find("no audio session") != std::string_view::npos;
    const bool already = output.find("already at 100%") != std::string_view::npos;
    std::string text;
    if (no_session)
        text = "Couldn't find " + label + "'s sound in Windows. Play a moment of the game, then try again.";
    else if (already)
        text = label + " itself is turned down. Raise Master Volume in " + label +
               "'s sound settings. Quorvane keeps boosting it meanwhile.";
    else
        text = "Fixed: " + label +
               " was turned down in Windows. It's at 100% now (your headset volume wasn't touched).";
    return {200, "{\"ok\":1,\"already\":" + std::string(already ? "1" : "0") + ",\"text\":\"" +
                     json_escape_drop_ctl(text) + "\"}"};
}

void set_tool_hooks(ToolHooks h) {
    std::lock_guard lock(hooks_lock);
    hooks = std::move(h);
}

RouteReply route_windows() {
    MainLock lock;
    // When the window tools are not allowed, the answer is an empty list with status 200, not an
    // error.
    if (!qvcap::legacy_window_tools_allowed()) return {200, "[]"};
    return {200, window_list_json(qvplat::current_process_id(), qvcap::anticheat_safe_active())};
}

RouteReply route_personal_devices() {
    return personal_devices_reply(
        run_capture_output({qvplat::own_exe_path().string(), "--list-personal-devices"}, capture_output_timeout_ms));
}

RouteReply route_test_tone() {
    if (streaming_pc_live()) return live_refusal();
    if (!sender_sending()) return {409, "{\"error\":\"Start sending first.\"}"};
    const ToolHooks h = current_hooks();
    // An unset hook answers 501, while a hook that returns false answers 500 and invites another
    // try.
    if (!h.test_tone_request) return {501, "{\"error\":\"Not in this build yet\"}"};
    if (!h.test_tone_request()) return {500, "{\"error\":\"Couldn't start the test sound. Try again.\"}"};
    return {200, "{\"ok\":1}"};
}

RouteReply route_sync_fix() {
    if (streaming_pc_live()) return live_refusal();
    return {501, "{\"error\":\"Not in this build yet\"}"};
}

RouteReply route_fixaudio(std::string_view body) {
    MainLock lock;
    if (!qvcap::legacy_window_tools_allowed())
        return {409, "{\"error\":\"App mixer changes require legacy window capture\"}"};
    const std::string name = json_field_str(body, "exe");
    // The name goes to the tool as one argument; names that no program file
    // has (quotes, backslashes, line breaks) are refused.
    if (name.empty() || !qvweb::command_text_ok(name)) return {400, "{\"error\":\"no game\"}"};
    std::string output;
    // The "1.0" asks for full volume, the 100% named in the reply. Only a tool that didn't start
    // gives the 500; after that, its output decides the text.
    if (!run_capture_output_started({qvplat::own_exe_path().string(), "--app-volume", name, "1.0"}, output,
                                    capture_output_timeout_ms))
        return {500, "{\"error\":\"pipe\"}"};
    return fixaudio_reply(name, output);
}

}  // namespace qv
