#pragma once
// The text rules of the three resume files:
//   "resume-display.txt"  armed: kind line, "gen=<G>\n"; tombstone: kind line, "stopped\n"
//   "resume-mode.txt"     kind line only
//   "resume-stop.txt"     "stopped\n" (any content counts as a Stop)
// The kind line is "display-v2" (a whole screen) or "card" (a capture card).
#include <cstdint>
#include <string>
#include <string_view>

namespace qvresume {

// The first line when it is exactly "display-v2" or "card"; else empty.
std::string_view resume_kind(std::string_view text);
// At least 9 bytes and holding "\nstopped\n".
bool resume_is_tombstone(std::string_view text);
// A kind and not a tombstone.
bool resume_display_armed(std::string_view text);
// 1 to 15 digits after the first "\ngen=", followed by "\n"; else -1.
std::int64_t resume_gen(std::string_view text);
std::string resume_mode_text(std::string_view kind);
std::string resume_display_text(bool card, std::int64_t gen);
std::string resume_tombstone_text(std::string_view old_text);

}  // namespace qvresume
