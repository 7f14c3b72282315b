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

// One line of the card's text: centred in `box` at `pixel_height`.
struct CardLine {
    qvplat::draw::RectI box;
    std::string text;
    int pixel_height = 0;
};

// Where the can't-tell card puts row 1 (its y), row 2 (its y and lines) and
// the explanation's lines. Row 2 and the explanation each take one line where
// one fits (row 2 drawn smaller first, down to the small size), else two:
// split after a sentence where both halves fit, else between words. Where that
// leaves too little room above the footer, the lines rise toward the band and
// the gaps between them narrow. A `_whole` is false when that text is cut
// after all.
struct CantTellLines {
    int row1_y = 0;
    int row2_y = 0;
    std::vector<CardLine> row2, why;
    bool row2_whole = true, why_whole = true;
};
CantTellLines cant_tell_lines(const qvplat::draw::Canvas& c, int w, int h, const std::string& line2,
                              const std::string& why);

// Paints the card for `s` on a w x h canvas (colour only; alpha untouched).
// Answers the texts that had to be cut with an ellipsis (none when every
// line was drawn whole).
std::vector<std::string> paint_status_card(qvplat::draw::Canvas& c, int w, int h, const TrayStatus& s);
// One row at y: the dot, then the text in the row font; false when it was cut.
bool draw_status_row(qvplat::draw::Canvas& c, int w, int y, const std::string& text, qvplat::draw::Rgb dot);

}  // namespace qv
