#pragma once
// The tray process: its options, the one-shot exits, one tray per user
// session, the web server and the supervisor, the start decision, and the
// ordered shutdown. The tray window, menu and icon are not in this build:
// where they would run, the main thread waits for the end of the tray.
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct TrayOptions {
    bool render = false;
    std::string render_path;
    std::string state_name;
    bool ui = true;
    bool background = false;
    bool quiet_restart = false;
    bool start_sending = false;
    bool legacy_window_capture = false;
    bool no_tray = false;
};
// args[0] is the program and is skipped; options are compared whole and
// case-sensitively, unknown ones ignored, the last of two wins.
TrayOptions parse_tray_options(const std::vector<std::string>& args);

// 32 lower-case hex digits of 16 random bytes; "" when the generator fails.
std::string random_token();

// Whether "soundcheck-paused.txt" (its first 256 bytes) holds a pause of
// generation `gen` saved less than 12 hours before now_ms (ms since 1601).
bool pause_restorable(std::string_view text, std::int64_t gen, std::int64_t now_ms);

// Ends the tray's main wait (the tray window's Quit in a build with a window).
void request_tray_quit();

}  // namespace qv
