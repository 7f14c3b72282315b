/*
 * Sizes, launches and raises the browser window that shows the UI. A raise runs on its own
 * detached thread and first tries a window that already exists; failing that, it calls the stored
 * request or opens a window itself. Opening measures the work area, then builds the arguments from
 * the stored address. Until set_ui_address has stored a non-empty address, launching answers false
 * and a raise does nothing.
 */
#include "web/app_window.h"

#include <algorithm>
#include <mutex>

#include "common/files/data_folder.h"
#include "platform/appwin/app_window.h"
#include "platform/appwin/window_control.h"
#include "platform/system/registry.h"
#include "platform/process/thread_start.h"

namespace qvweb {
namespace {

// Guards both address and open_request. It is held just long enough to copy or move one of them,
// never across a launch or a callback.
std::mutex address_lock;
std::string address;
std::function<void()> open_request;

// With fallback 1116 and minimum 420, an area of 1000 gives 952, 1164 or more gives 1116, and 450
// gives 420 because 402 is too small. An area of 48 or less also gives the fallback.
int side(std::int32_t area, int fallback, int minimum) {
    if (area > 48 && area < fallback + 48) return std::max(area - 48, minimum);
    return fallback;
}

}  // namespace

UiWindowSize ui_window_size(std::optional<qvplat::ScreenRect> work_area) {
    if (!work_area) return {};
    return {side(work_area->width(), 1116, 420), side(work_area->height(), 760, 480)};
}

std::vector<std::string> app_window_args(const std::string& url, UiWindowSize size,
                                         const std::filesystem::path& data_folder) {
    return {"--app=" + url, "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height),
            "--user-data-dir=" + (data_folder / app_profile_folder).string()};
}

void set_ui_address(std::string url) {
    std::lock_guard lock(address_lock);
    address = std::move(url);
}

std::string ui_address() {
    std::lock_guard lock(address_lock);
    return address;
}

bool launch_edge_app(int width, int height) {
    const std::string url = ui_address();
    if (url.empty()) return false;
    // The size is the caller's, kept within the smallest window the page lays out in.
    const UiWindowSize size{std::max(width, 420), std::max(height, 480)};
    std::string program;
    // The empty value name reads the key's default value. An unusable path falls back to the
    // default browser, where the size and the separate profile do not apply.
    const bool registered =
        qvplat::reg_read_string(qvplat::RegRoot::local_machine, app_paths_key, "", program) == qvplat::Err::ok &&
        !program.empty() && program.size() < 260;
    if (!registered) return qvplat::open_url(url);
    // Centred in the work area, as the browser places a sized window.
    qvplat::ScreenRect rect{0, 0, size.width, size.height};
    if (const auto area = qvplat::primary_work_area()) {
        // A 1116 wide window in a 1920 wide area starts 402 from its left edge. The max keeps a
        // window larger than the area at its left and top edges instead of starting outside it.
        const int left = area->left + std::max(0, (area->width() - size.width) / 2);
        const int top = area->top + std::max(0, (area->height() - size.height) / 2);
        rect = {left, top, left + size.width, top + size.height};
    }
    return qvplat::launch_app_window(program, app_window_args(url, size, qv::data_folder()), "Quorvane", rect);
}

bool open_ui_window() {
    const UiWindowSize size = ui_window_size(qvplat::primary_work_area());
    return launch_edge_app(size.width, size.height);
}

void set_open_window_request(std::function<void()> request) {
    std::lock_guard lock(address_lock);
    open_request = std::move(request);
}

void start_raise_thread() {
    if (ui_address().empty()) return;
    (void)qvplat::start_detached_thread("raise", [] {
        if (window_registry().raise_ui_window()) return;
        std::function<void()> request;
        {
            std::lock_guard lock(address_lock);
            // Copied so that the call runs after the lock is released: a request that opens a
            // window reads the address under this same mutex, which is not recursive.
            request = open_request;
        }
        if (request)
            request();
        else
            (void)open_ui_window();
    });
}

}  // namespace qvweb

namespace qvwin {

bool is_ui_window(std::uint64_t window) {
    const auto info = qvplat::window_info(window);
    // The class name is read into 64 characters.
    return info && info->class_name.substr(0, 63) == qvplat::app_window_class;
}

qvpw::Raise raise_play(std::uint64_t window) {
    qvpw::Raise r;
    if (!is_ui_window(window)) return r;
    // Read again after the class check, so the window may be gone by now; then neither branch
    // runs.
    const auto info = qvplat::window_info(window);
    if (info && info->minimised) {
        (void)qvplat::show_window(window, qvplat::show_cmd_restore);
        r.restored = true;
    } else if (info && !info->visible) {
        (void)qvplat::show_window(window, qvplat::show_cmd_show);
        r.shown = true;
    }
    const bool on_screen = qvplat::monitor_from_window(window) != 0;
    (void)qvplat::set_foreground_window(window);
    r.ok = true;
    r.off_screen = !on_screen;
    return r;
}

}  // namespace qvwin
