/*
 * Paints two centred lines on an off-screen canvas, sized in proportion to the height, and hands
 * back the pixels.
 */
#include "remote/slate/brb_slate.h"

#include "platform/drawing/canvas.h"

namespace qvremote {

bool draw_brb_slate(int width, int height, std::vector<std::uint8_t>& out) {
    namespace draw = qvplat::draw;
    out.assign(width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 : 0, 0);
    if (width < 1 || height < 1) return false;
    draw::Canvas canvas(width, height);
    if (!canvas.valid()) return false;
    canvas.fill_rect({0, 0, width, height}, {slate_r, slate_g, slate_b});
    const draw::TextFormat head_format{draw::HAlign::centre, draw::VAlign::bottom, false};
    const draw::TextFormat sub_format{draw::HAlign::centre, draw::VAlign::top, false};
    // At height 1080 this line ends at 583 with font size 120, and the next starts at 626 with
    // size 38. Multiplying before dividing keeps integer rounding small.
    canvas.text({0, 0, width, height * 54 / 100}, "Be right back", draw::Font{"Segoe UI", height / 9, true},
                {240, 240, 245}, head_format);
    canvas.text({0, height * 58 / 100, width, height}, "The stream continues in a moment",
                draw::Font{"Segoe UI", height / 28, false}, {150, 160, 185}, sub_format);
    // Set after the drawing, so it covers the text as well as the background.
    canvas.set_alpha(255);
    out = canvas.bgra();
    return true;
}

}  // namespace qvremote
