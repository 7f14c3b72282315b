#pragma once
// Opening and raising the application window: the web application shown in a
// browser's app mode (a window of its own, not a tab), sized for the primary
// monitor's work area, with a browser profile of its own in the data folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/desktop.h"
#include "web/window_registry.h"

namespace qvweb {

// The registry key whose default value names the browser program.
inline constexpr const char* app_paths_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// The profile folder of the app window, inside the data folder.
inline constexpr const char* app_profile_folder = "edge-ui";

struct UiWindowSize {
    int width = 1116;
    int height = 760;
    bool operator==(const UiWindowSize&) const = default;
};

// The window size for a work area: 1116 x 760 on work areas of at least
// 1164 x 808 (and without one), 48 pixels smaller than smaller ones, never
// below 420 x 480.
UiWindowSize ui_window_size(std::optional<qvplat::ScreenRect> work_area);

// The browser's arguments: --app=<url>, --window-size=W,H and
// --user-data-dir=<data folder>/edge-ui.
std::vector<std::string> app_window_args(const std::string& url, UiWindowSize size,
                                         const std::filesystem::path& data_folder);

// The UI address with its page key ("" while the server does not listen),
// set by the tray once the server listens.
void set_ui_address(std::string url);
std::string ui_address();

// Starts the browser on the UI address (or opens the address in the default
// browser when no browser is registered). False when that failed.
bool launch_edge_app(int width, int height);
// Sizes and launches one new application window.
bool open_ui_window();

// What a raise that found no window does. The tray points it at its window
// thread; unset, the raise thread opens the window itself.
void set_open_window_request(std::function<void()> request);
// Runs raise_ui_window on a thread of its own (only while the server
// listens); when no window came forward, asks for a new one.
void start_raise_thread();

}  // namespace qvweb

namespace qvwin {

// A live application window: it exists and its class is the browser's.
bool is_ui_window(std::uint64_t window);
// Restores or shows the window, brings it to the foreground and tells what it did.
qvpw::Raise raise_play(std::uint64_t window);

}  // namespace qvwin
