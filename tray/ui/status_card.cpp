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

// The title and the rows carry the words that tell the user to treat
// themselves as live: a line too wide is drawn smaller, down to the card's
// small size, before its end is cut.
qvplat::draw::TextFormat shrink_to_fit() {
    qvplat::draw::TextFormat f;
    f.min_pixel_height = small_font.pixel_height;
    return f;
}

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

bool draw_status_row(Canvas& c, int w, int y, const std::string& text, Rgb dot) {
    c.fill_ellipse({18, y + 6, 28, y + 16}, dot);
    return c.text({40, y, w - 12, y + 22}, text, row_font, card_colour::ink, shrink_to_fit());
}

std::vector<std::string> paint_status_card(Canvas& c, int w, int h, const TrayStatus& s) {
    std::vector<std::string> cut;
    auto whole = [&cut](bool fit, const std::string& text) {
        if (!fit) cut.push_back(text);
    };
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
    const std::string title = title_of(state, s);
    whole(c.text({48, 0, w - 12, 48}, title, title_font, white, shrink_to_fit()), title);
    if (state == 3) {
        c.stroke_polygon({{16, 34}, {34, 34}, {25, 14}}, white, 3);
    } else {
        if (state != 0) c.fill_ellipse({16, 15, 34, 33}, white);
        c.stroke_ellipse({16, 15, 34, 33}, white, 3);
    }
    whole(draw_status_row(c, w, 66, s.line1, s.state1 == "blue" ? blue : grey), s.line1);
    whole(draw_status_row(c, w, 94, s.line2, s.state2 == "live" ? red : s.state2 == "notlive" ? grey : amber),
          s.line2);
    if (state == 3) {
        const std::string why = s.state2 == "unreachable"
                                    ? "The gaming PC can't hear from the streaming PC. It keeps trying."
                                    : "Quorvane can't see OBS on the streaming PC, so it can't tell. Assume viewers can see you.";
        whole(c.text({40, 120, w - 12, 138}, why, small_font, amber), why);
    }
    const std::string footer = "Quorvane on this PC can't go live by itself.";
    whole(c.text({16, h - 26, w - 12, h - 8}, footer, small_font, grey), footer);
    return cut;
}

}  // namespace qv
