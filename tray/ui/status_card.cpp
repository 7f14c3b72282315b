#include "tray/ui/status_card.h"

namespace qv {

using qvplat::draw::Canvas;
using qvplat::draw::Font;
using qvplat::draw::PointF;
using qvplat::draw::RectI;
using qvplat::draw::Rgb;

namespace {

const Font title_font{"Segoe UI", 18, true};
const Font row_font{"Segoe UI", 16, false};
const Font small_font{"Segoe UI", 12, false};

const char* title_of(int state, const TrayStatus& s) {
    switch (state) {
        case 0: return "Not sending";
        case 1: return "PRIVATE · only your streaming PC sees this";
        case 2: return "LIVE on Twitch · viewers can see you";
        default:
            return s.state2 == "unreachable" ? "CAN'T REACH STREAMING PC · treat yourself as live"
                                             : "CAN'T TELL IF YOU'RE LIVE · treat yourself as live";
    }
}

}  // namespace

void draw_status_row(Canvas& c, int w, int y, const std::string& text, Rgb dot) {
    c.fill_ellipse({18, y + 6, 28, y + 16}, dot);
    c.text({40, y, w - 12, y + 22}, text, row_font, card_colour::ink);
}

void paint_status_card(Canvas& c, int w, int h, const TrayStatus& s) {
    using namespace card_colour;
    const int state = tray_state(s);
    c.fill_rect({0, 0, w, h}, white);
    const RectI band{0, 0, w, 48};
    c.fill_rect(band, state == 0 ? grey : state == 1 ? blue : state == 2 ? red : slate);
    if (state == 3) {
        for (int x = -48; x < w; x += 28)
            c.fill_polygon({{double(x), 48}, {double(x + 14), 48}, {double(x + 62), 0}, {double(x + 48), 0}}, dark_red,
                           band);
    }
    c.text({48, 0, w - 12, 48}, title_of(state, s), title_font, white);
    if (state == 3) {
        c.stroke_polygon({{16, 34}, {34, 34}, {25, 14}}, white, 3);
    } else {
        if (state != 0) c.fill_ellipse({16, 15, 34, 33}, white);
        c.stroke_ellipse({16, 15, 34, 33}, white, 3);
    }
    draw_status_row(c, w, 66, s.line1, s.state1 == "blue" ? blue : grey);
    draw_status_row(c, w, 94, s.line2, s.state2 == "live" ? red : s.state2 == "notlive" ? grey : amber);
    if (state == 3) {
        c.text({40, 120, w - 12, 138},
               s.state2 == "unreachable" ? "The gaming PC can't hear from the streaming PC. It keeps trying."
                                         : "Quorvane can't see OBS on the streaming PC, so it can't tell. Assume viewers can see you.",
               small_font, amber);
    }
    c.text({16, h - 26, w - 12, h - 8}, "Quorvane on this PC can't go live by itself.", small_font, grey);
}

}  // namespace qv
