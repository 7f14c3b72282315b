#pragma once
// The Be-right-back slate in its default look: the classic colour and two
// centred lines, "Be right back" and "The stream continues in a moment". The
// sender draws it once at its output size and shows it when the game
// picture is gone.
#include <cstdint>
#include <vector>

namespace qvremote {

// The classic preset colour.
inline constexpr std::uint8_t slate_r = 16, slate_g = 20, slate_b = 32;

// Resizes `out` to width x height x 4 zero bytes, then draws the slate as
// B, G, R, A rows top-down with every alpha 255. False (zero bytes) for a
// size below 1 or when no drawing surface can be made.
bool draw_brb_slate(int width, int height, std::vector<std::uint8_t>& out);

}  // namespace qvremote
