#pragma once
// Checks of program names, program paths and sound-route shapes, used by the
// sender's options and the sound settings.
#include <string>
#include <string_view>

namespace qvcap {

// True for a name that begins with "Quorvane" in any case (the name being at
// least 8 bytes) or equals one of the never-a-game programs (ASCII case
// ignored).
bool is_not_game_program(std::string_view name);
bool is_not_game_program(std::u16string_view name);

// A full program path (UTF-8): 6 to 512 bytes; begins with "\" or has ":\" as
// its second and third characters; no double quote and no byte below 0x20;
// the part after the last "\" is at least 5 bytes and ends in ".exe" (any case).
bool is_exe_path(std::string_view path);

// A sound-route shape: 6 or 7 dot-separated parts; parts 1-6 are one or two
// decimal digits; the optional seventh is exactly 8 characters of 0-9, a-f.
bool is_route_shape(std::string_view text);

}  // namespace qvcap
