/*
 * Starts a browser as a child process, or records the opening of an address, on the simulated
 * desktop. A launch runs in order: spawn the child, add its window, bring that window forward,
 * write the journal, then leave a detached thread to close the window once the child exits.
 * Journal text goes through the redaction first, while the child gets its arguments unchanged.
 */
#include "platform/appwin/app_window.h"

#include <atomic>
#include <memory>

#include "platform/appwin/window_control.h"
#include "platform/fault.h"
#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "platform/process/thread_start.h"

namespace qvplat {
namespace {

bool key_ends(char c) { return c == '&' || c == '#' || c == '"' || c == ' ' || c == '\t' || c == '\n'; }

// Handles of browser windows: a range neither fixtures nor own windows use.
WindowHandle next_browser_window(std::uint32_t child_pid) {
    // The pid sits above the low 8 bits and a shared counter fills them, so one pid can get
    // several handles: pid 0x1234 with counter 1 gives 0x7D00123401.
    static std::atomic<std::uint32_t> next{1};
    return 0x7D00000000ULL | (static_cast<std::uint64_t>(child_pid) << 8) | (next.fetch_add(1) & 0xFF);
}

}  // namespace

std::string redact_page_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Only a k that opens a query item counts, so "?mask=1" stays whole. The closing character
        // is not consumed: in "?k=ab&x=1" the value ab goes, "&x=1" is copied, and its '&' still
        // marks the next item.
        const bool item_start = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
        if (item_start && text.substr(i, 2) == "k=") {
            out += "k=<redacted>";
            i += 2;
            while (i < text.size() && !key_ends(text[i])) ++i;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

bool launch_app_window(const std::string& program, const std::vector<std::string>& args, const std::string& title,
                       const ScreenRect& rect) {
    sim::Json shown = sim::Json::array();
    for (const std::string& a : args) shown.push_back(redact_page_key(a));
    if (fault::hit("app_window.spawn")) {
        (void)sim::journal_append("app_window", {{"program", program}, {"args", shown}, {"ok", false}});
        return false;
    }
    SpawnOptions so;
    so.argv.push_back(program);
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.in = Stdio::null();
    so.out = Stdio::null();
    so.err = Stdio::null();
    Spawned sp;
    if (spawn(so, sp) != Err::ok) {
        (void)sim::journal_append("app_window", {{"program", program}, {"args", shown}, {"ok", false}});
        return false;
    }
    // Read before sp.process is moved into the waiting thread's shared pointer.
    const auto pid = static_cast<std::uint32_t>(sp.process.pid());
    sim::Window w;
    w.hwnd = next_browser_window(pid);
    w.pid = pid;
    w.title = title;
    w.cls = std::string(app_window_class);
    w.rect = rect;
    (void)sim::add_window(w, true);
    (void)set_foreground_window(w.hwnd);
    (void)sim::journal_append("app_window", {{"program", program},
                                             {"args", shown},
                                             {"ok", true},
                                             {"child", pid},
                                             {"hwnd", w.hwnd}});
    // The window goes when the browser ends.
    auto child = std::make_shared<Process>(std::move(sp.process));
    // Copied out because the thread outlives this call and its local window.
    const WindowHandle hwnd = w.hwnd;
    (void)start_detached_thread("app-window", [child, hwnd] {
        (void)child->wait(-1);
        (void)sim::close_window(hwnd);
    });
    return true;
}

bool open_url(const std::string& url) {
    const bool ok = !fault::hit("open_url.fail");
    (void)sim::journal_append("open_url", {{"url", redact_page_key(url)}, {"ok", ok}});
    return ok;
}

}  // namespace qvplat
