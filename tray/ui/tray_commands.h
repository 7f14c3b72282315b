#pragma once
// The tray menu's Start and Stop, each on a short-lived thread that calls the
// API in-process, and the balloons and notices they end with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Balloon {
    std::string title;
    std::string text;
    bool no_sound = false;
    bool operator==(const Balloon&) const = default;
};

// Why a menu Start is refused before the API is asked ("" when it is not):
// no pairing, or a saved choice of one game window.
struct StartRefusal {
    std::string message;
    std::string log_line;
};
std::optional<StartRefusal> menu_start_refusal(bool paired, std::string_view vmode);

// The balloon a menu Stop ends with, from the API's status and reply
// (nullopt: none). A Stop that failed prints its reply too (see
// api_stop_from_tray).
std::optional<Balloon> stop_reply_balloon(std::int32_t status, std::string_view reply);
Balloon stop_incomplete();

// "vmode" of play-prefs.json ("" when the file is missing).
std::string read_prefs_vmode();

// The thread bodies. The window gets MSG_START_FAILED when a Start failed.
void tray_start_sending(std::uint64_t window);
void api_stop_from_tray();
// The sound check's start hook: a failed Start sets the notice only.
void api_start_from_soundcheck(const std::string& body);

}  // namespace qv
