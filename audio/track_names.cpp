/*
 * Maps set names to track numbers and application names to titles; numbers need the exact spelling
 * while titles ignore ASCII case, so "chat" gets number 1 but the title "chat app".
 */
#include "audio/track_names.h"

#include "platform/ascii.h"

namespace qvaudio {

int role_track_number(std::string_view name, bool has_endpoint, bool music_set) {
    if (music_set) return 4;
    if (!has_endpoint) return 1;
    if (name == "Music") return 4;
    if (name == "Chat") return 3;
    if (name == "Alerts") return 5;
    return 1;
}

std::string app_track_title(std::string_view name) {
    for (std::string_view reserved : {"Game", "Mic", "System", "Chat", "Music", "Alerts", "Aux", "Camera"})
        if (qvplat::ascii_iequal(name, reserved)) return std::string(name) + " app";
    return std::string(name);
}

}  // namespace qvaudio
