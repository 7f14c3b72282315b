#pragma once
// The text rule of `sender-stop-gen.txt`, shared by the sender (which stops
// when the generation moves) and the tray (which writes and re-reads it).
#include <cstdint>
#include <string_view>

namespace qv {

// Longest file read; 41 bytes or more count as unreadable (overlong).
inline constexpr std::size_t stop_gen_read_max = 63;
inline constexpr std::size_t stop_gen_overlong = 41;

// Trailing "\n", "\r" and spaces stripped; then 1 to 18 decimal digits with a
// value below 10^15. Returns the generation, or -1.
std::int64_t parse_stop_gen(std::string_view text);

// Read states for check_stop_gen.
inline constexpr int stop_gen_unreadable = -1;
inline constexpr int stop_gen_absent = 0;
inline constexpr int stop_gen_read = 1;

// unreadable -> -1; absent -> -1 when start_gen > 0, else 0; read -> the
// parsed value, or -1 when it fails or is below start_gen.
std::int64_t check_stop_gen(int read_state, std::string_view text, std::int64_t start_gen);

}  // namespace qv
