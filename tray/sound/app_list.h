#pragma once
// The tray's view of the programs playing sound: the answer of the sender
// role's "--list-apps --with-pid" tool parsed into (program, process id)
// pairs, and the small name helpers around the chosen program.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct SoundAppPair {
    std::string exe;
    std::uint32_t pid = 0;
    bool operator==(const SoundAppPair&) const = default;
};

// Parses the tool's answer into pairs (at most 256); false when the answer
// holds no "[" followed later by a "]". Names that are not plain program names
// or that are never offered (shells, launchers, this product) are skipped, and
// ids below 5 or beyond 32 bits are dropped.
bool parse_sound_app_list(std::string_view text, std::vector<SoundAppPair>& out);

// The id of the first pair whose name equals `exe` (ASCII case folded); 0 when none.
std::uint32_t find_app_pid(const std::vector<SoundAppPair>& list, std::string_view exe);

// The name without a final ".exe" (any case) when longer than 4 characters.
std::string app_label(std::string_view exe);

// One of the web browsers whose tabs all count as one program.
bool is_browser_exe(std::string_view exe);

// A program that counts as a running game for the keep-off monitor's slow
// pace: the known names, or any name longer than 19 bytes ending in
// "-win64-shipping.exe" (ASCII case folded).
bool is_known_game_program(std::string_view exe);

// The peak after "peak": in one listed object, read as a decimal; 0 when the
// object is shorter than 7 bytes, has none, or the number is not finite.
double listed_peak(std::string_view object);

}  // namespace qv
