#include "tray/ui/status_card.h"

#include <algorithm>
#include <utility>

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

constexpr int band_height = 48;
constexpr int text_left = 40;
constexpr int right_margin = 12;
constexpr int row_height = 22;                 // a row's box; its text is centred in it
constexpr int why_height = 18;                 // a line box of the explanation
constexpr int first_row = 66, second_row = 94, why_top = 120;  // each text on one line
constexpr int row_gap = second_row - first_row - row_height;
constexpr int why_gap = why_top - second_row - row_height;
constexpr int tight_gap = 2;                   // between the blocks once they must rise
constexpr int band_room = 6;                   // the rows never rise closer to the band
constexpr int footer_top_from_bottom = 26;
constexpr int footer_room = 4;                 // kept free above the footer's box

// The largest character height from `font`'s own (at most `cap`) down to the
// small size at which `text` fits `width` on one line; 0 when none does.
int fitting_height(const Canvas& c, const std::string& text, Font font, int width, int cap) {
    for (font.pixel_height = std::min(font.pixel_height, cap); font.pixel_height >= small_font.pixel_height;
         --font.pixel_height)
        if (c.text_size(text, font).width <= width) return font.pixel_height;
    return 0;
}

// A text as the card draws it: one or two lines at one height, `step` apart.
struct Block {
    std::vector<std::string> lines;
    Font font;
    int step = 0;
    bool whole = true;
    int height(int line_box) const { return line_box + step * (static_cast<int>(lines.size()) - 1); }
};

// `text` in two lines that both fit `width` at the largest height possible:
// after a sentence where that works, else between words; of equal heights
// the later break, so the first line is the fuller one.
Block two_lines(const Canvas& c, const std::string& text, const Font& font, int width, int cap) {
    for (const std::string brk : {". ", " "}) {
        const std::size_t keep = brk.size() - 1;  // the full stop stays on the first line
        std::vector<std::string> best;
        int best_px = 0;
        for (std::size_t at = text.find(brk); at != std::string::npos; at = text.find(brk, at + 1)) {
            std::string first = text.substr(0, at + keep), second = text.substr(at + brk.size());
            const int px = std::min(fitting_height(c, first, font, width, cap), fitting_height(c, second, font, width, cap));
            if (px > 0 && px >= best_px) best = {std::move(first), std::move(second)}, best_px = px;
        }
        if (best_px > 0) {
            const Font f{font.family, best_px, font.bold};
            return {best, f, c.text_size(best[0], f).height};
        }
    }
    return {};
}

Block block_of(const Canvas& c, const std::string& text, const Font& font, int width, int cap) {
    if (const int px = fitting_height(c, text, font, width, cap)) return {{text}, Font{font.family, px, font.bold}};
    Block b = two_lines(c, text, font, width, cap);
    if (b.lines.empty()) return {{text}, small_font, 0, false};  // cut after all
    return b;
}

std::vector<CardLine> lines_at(const Block& b, int y, int line_box, int w) {
    std::vector<CardLine> out;
    for (const std::string& t : b.lines) {
        out.push_back({{text_left, y, w - right_margin, y + line_box}, t, b.font.pixel_height});
        y += b.step;
    }
    return out;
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

CantTellLines cant_tell_lines(const Canvas& c, int w, int h, const std::string& line2, const std::string& why) {
    const int width = w - right_margin - text_left;
    const int bottom = h - footer_top_from_bottom - footer_room;
    const int highest = band_height + band_room;
    const Block why_block = block_of(c, why, small_font, width, small_font.pixel_height);
    for (int cap = row_font.pixel_height; cap >= small_font.pixel_height; --cap) {
        const Block row2 = block_of(c, line2, row_font, width, cap);
        for (const bool tight : {false, true}) {
            const int g1 = tight ? tight_gap : row_gap, g2 = tight ? tight_gap : why_gap;
            const int total = row_height + g1 + row2.height(row_height) + g2 + why_block.height(why_height);
            const int top = std::min(first_row, bottom - total);
            if (top < highest) continue;
            CantTellLines out;
            out.row1_y = top;
            out.row2_y = top + row_height + g1;
            out.row2 = lines_at(row2, out.row2_y, row_height, w);
            out.why = lines_at(why_block, out.row2_y + row2.height(row_height) + g2, why_height, w);
            out.row2_whole = row2.whole;
            out.why_whole = why_block.whole;
            return out;
        }
    }
    // Nothing fits: each on its one line, cut.
    CantTellLines out;
    out.row1_y = first_row;
    out.row2_y = second_row;
    out.row2 = {{{text_left, second_row, w - right_margin, second_row + row_height}, line2, small_font.pixel_height}};
    out.why = {{{text_left, why_top, w - right_margin, why_top + why_height}, why, small_font.pixel_height}};
    out.row2_whole = out.why_whole = false;
    return out;
}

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
    const Rgb dot1 = s.state1 == "blue" ? blue : grey;
    const Rgb dot2 = s.state2 == "live" ? red : s.state2 == "notlive" ? grey : amber;
    if (state == 3) {
        const std::string why = s.state2 == "unreachable"
                                    ? "The gaming PC can't hear from the streaming PC. It keeps trying."
                                    : "Quorvane can't see OBS on the streaming PC, so it can't tell. Assume viewers can see you.";
        const CantTellLines at = cant_tell_lines(c, w, h, s.line2, why);
        whole(draw_status_row(c, w, at.row1_y, s.line1, dot1), s.line1);
        c.fill_ellipse({18, at.row2_y + 6, 28, at.row2_y + 16}, dot2);
        bool fit = true;
        for (const CardLine& l : at.row2) fit = c.text(l.box, l.text, {row_font.family, l.pixel_height, false}, ink) && fit;
        whole(fit && at.row2_whole, s.line2);
        fit = true;
        for (const CardLine& l : at.why) fit = c.text(l.box, l.text, {small_font.family, l.pixel_height, false}, amber) && fit;
        whole(fit && at.why_whole, why);
    } else {
        whole(draw_status_row(c, w, first_row, s.line1, dot1), s.line1);
        whole(draw_status_row(c, w, second_row, s.line2, dot2), s.line2);
    }
    const std::string footer = "Quorvane on this PC can't go live by itself.";
    whole(c.text({16, h - 26, w - 12, h - 8}, footer, small_font, grey), footer);
    return cut;
}

}  // namespace qv
