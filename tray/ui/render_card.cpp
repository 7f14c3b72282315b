// --render: the status card drawn into a file, with the tray icon in its
// bottom right corner.
#include <algorithm>
#include <cctype>

#include "platform/drawing/bmp.h"
#include "platform/drawing/canvas.h"
#include "tray/ui/status_card.h"
#include "tray/ui/status_lines.h"
#include "tray/ui/tray_icon.h"
#include "tray/ui/tray_window.h"

namespace qv {

namespace {

// The path is taken by value, so lowering its case leaves the caller's file name alone. A bare
// ".png" has 4 characters, fails the size test and is written as a BMP.
bool ends_with_png(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    return path.size() > 4 && path.ends_with(".png");
}

}  // namespace

int render_status_card(const std::string& path, const std::string& state_name) {
    if (!state_name.empty())
        demo_tray_lines(state_name);
    else
        load_tray_lines();
    const auto s = tray_status();
    qvplat::draw::Canvas c(card_width, card_height);
    (void)paint_status_card(c, card_width, card_height, *s);
    // The painter leaves alpha untouched, so the card is made opaque here, before the icon is
    // blended over it.
    c.set_alpha(255);
    // 476 + 32 = 508 and 136 + 32 = 168: 12 pixels stay free at both edges.
    if (IconPtr icon = badged_tray_icon(32, *s)) c.blend_image(476, 136, icon->size, icon->size, icon->pixels.data());
    if (ends_with_png(path)) return c.write_png(path) ? 0 : 3;
    const auto px = c.bgra();
    return qvplat::draw::write_bmp_top_down(path, card_width, card_height, px.data()) ? 0 : 3;
}

}  // namespace qv
