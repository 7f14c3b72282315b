#pragma once
// The routes that act on this PC only: the window list of the older window
// picker, the cameras and microphones, the test tone and the sync fix, and
// the sound fix that raises a game's own volume in the mixer.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tray/routes.h"

namespace qv {

// The window list as JSON: visible, unowned, non-tool top-level windows with
// a title, of other processes, never the shell's. While anti-cheat is active
// no process is opened: only windows of the known game-engine classes are
// listed, with an empty exe.
std::string window_list_json(std::uint32_t own_pid, bool anticheat_active);

// The reply for the device-list tool's output.
RouteReply personal_devices_reply(std::string_view output);

// The label of a program file name in the sound-fix texts.
std::string fixaudio_label(std::string_view exe);
// The reply for the sound-fix tool's output.
RouteReply fixaudio_reply(std::string_view exe, std::string_view output);

// What the test tone and sync fix ask of parts built elsewhere. Unset: the
// Streaming PC's state is "unknown" and the test tone is not in this build.
struct ToolHooks {
    std::function<std::string()> streaming_pc_state;  // "live", "notlive", "unknown"
    std::function<bool()> test_tone_request;
};
void set_tool_hooks(ToolHooks hooks);

RouteReply route_windows();
RouteReply route_personal_devices();
RouteReply route_test_tone();
RouteReply route_sync_fix();
RouteReply route_fixaudio(std::string_view body);

}  // namespace qv
