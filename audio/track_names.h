#pragma once
// Track numbers and titles of the sender's extra sound tracks.
#include <string>
#include <string_view>

namespace qvaudio {

// 4 for the Music-track set; 1 for a set without a playback device of its
// own; else by the exact name: "Music" 4, "Chat" 3, "Alerts" 5, others 1.
int role_track_number(std::string_view name, bool has_endpoint, bool music_set);

// The title of an application's track: the name, with " app" added when it
// is a reserved track name in any letter case.
std::string app_track_title(std::string_view name);

}  // namespace qvaudio
