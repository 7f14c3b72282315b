#pragma once
// The 520 x 180 status card: a coloured band with the tray state's title and
// glyph, the two status rows with their dots, an explanation while the tray
// can't tell, and the footer.
#include <string>
#include <vector>

#include "platform/drawing/canvas.h"
#include "tray/ui/tray_status.h"

namespace qv {

inline constexpr int card_width = 520;
inline constexpr int card_height = 180;

namespace card_colour {
inline constexpr qvplat::draw::Rgb white = qvplat::draw::Rgb::hex(0xFFFFFF);
inline constexpr qvplat::draw::Rgb grey = qvplat::draw::Rgb::hex(0x6B7280);
inline constexpr qvplat::draw::Rgb blue = qvplat::draw::Rgb::hex(0x2563EB);
inline constexpr qvplat::draw::Rgb red = qvplat::draw::Rgb::hex(0xDC2626);
inline constexpr qvplat::draw::Rgb slate = qvplat::draw::Rgb::hex(0x4B5563);
inline constexpr qvplat::draw::Rgb dark_red = qvplat::draw::Rgb::hex(0x991B1B);
inline constexpr qvplat::draw::Rgb amber = qvplat::draw::Rgb::hex(0xD97706);
inline constexpr qvplat::draw::Rgb ink = qvplat::draw::Rgb::hex(0x111827);
}  // namespace card_colour

// Paints the card for `s` on a w x h canvas (colour only; alpha untouched).
// Answers the texts that had to be cut with an ellipsis (none when every
// line was drawn whole).
std::vector<std::string> paint_status_card(qvplat::draw::Canvas& c, int w, int h, const TrayStatus& s);
// One row at y: the dot, then the text in the row font; false when it was cut.
bool draw_status_row(qvplat::draw::Canvas& c, int w, int y, const std::string& text, qvplat::draw::Rgb dot);

}  // namespace qv
