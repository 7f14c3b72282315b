/*
 * Draws a pointer shape over B8G8R8A8 pixels, or converts it to texels for drawing elsewhere. Both
 * paths first pass the shape through pointer_shape_usable, and their unchecked reads of the shape
 * buffer rely on that. pointer_region gives the part of the picture that is touched, and
 * blend_pointer_pixels clips again to the block it is handed, so that block may be smaller than
 * the whole picture. No state is kept between calls.
 */
#include "capture/pointer_blend.h"

#include <algorithm>

namespace qvcap {

bool pointer_shape_usable(const PointerShapeInfo& s, std::size_t bytes) {
    if (s.width == 0 || s.height == 0) return false;
    // Multiplied in 64 bits, since a large height and pitch would wrap in 32 bits and pass the
    // size check.
    if (static_cast<std::uint64_t>(s.height) * s.pitch > bytes) return false;
    switch (s.type) {
    case pointer_monochrome: return static_cast<std::uint64_t>(s.pitch) * 8 >= s.width;
    case pointer_colour:
    case pointer_masked_colour: return s.pitch >= static_cast<std::uint64_t>(s.width) * 4;
    default: return false;
    }
}

std::uint32_t pointer_drawn_height(const PointerShapeInfo& s) {
    return s.type == pointer_monochrome ? s.height / 2 : s.height;
}

PointerRegion pointer_region(int x, int y, const PointerShapeInfo& s, int pw, int ph) {
    // The 64-bit type also carries into x + w and y + h below, so a position near the int limit
    // cannot overflow before it is clipped.
    const std::int64_t w = std::min<std::int64_t>(s.width, pointer_max_side);
    const std::int64_t h = std::min<std::int64_t>(pointer_drawn_height(s), pointer_max_side);
    PointerRegion r;
    // A 32 pixel wide pointer at x = -10 gives x0 = 0 and x1 = 22. One wholly outside the picture
    // gives x0 >= x1 or y0 >= y1, which empty() reports.
    r.x0 = std::max(x, 0);
    r.y0 = std::max(y, 0);
    r.x1 = static_cast<int>(std::min<std::int64_t>(x + w, pw));
    r.y1 = static_cast<int>(std::min<std::int64_t>(y + h, ph));
    return r;
}

bool blend_pointer_pixels(std::uint8_t* pixels, std::size_t pitch, int x0, int y0, int width, int height,
                          const std::uint8_t* shape, std::size_t shape_bytes, const PointerShapeInfo& info, int px,
                          int py) {
    if (shape == nullptr || !pointer_shape_usable(info, shape_bytes)) return false;
    const int sw = static_cast<int>(std::min<std::uint32_t>(info.width, pointer_max_side));
    const int sh = static_cast<int>(std::min<std::uint32_t>(pointer_drawn_height(info), pointer_max_side));
    // Distance in bytes from an AND row to its XOR row: a 32 x 64 monochrome shape with pitch 4
    // draws 32 rows and has the offset 128. Used for monochrome shapes alone.
    const std::size_t xor_offset = static_cast<std::size_t>(info.height / 2) * info.pitch;
    // Shape rows and columns that land inside the region.
    const int sy0 = std::max(0, y0 - py), sy1 = std::min(sh, y0 + height - py);
    // With px = -10 and x0 = 0 the loop starts at shape column 10, which lands on the first column
    // of the block. No overlap leaves the range empty and the function still returns true.
    const int sx0 = std::max(0, x0 - px), sx1 = std::min(sw, x0 + width - px);
    for (int sy = sy0; sy < sy1; ++sy) {
        std::uint8_t* row = pixels + static_cast<std::size_t>(py + sy - y0) * pitch;
        const std::uint8_t* srow = shape + static_cast<std::size_t>(sy) * info.pitch;
        for (int sx = sx0; sx < sx1; ++sx) {
            std::uint8_t* p = row + static_cast<std::size_t>(px + sx - x0) * 4;
            if (info.type == pointer_monochrome) {
                // The leftmost pixel is the highest bit of each byte, so column 10 is bit 0x20 of
                // byte 1.
                const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (sx & 7));
                const bool a = (srow[sx / 8] & bit) != 0;
                const std::uint8_t x = (srow[xor_offset + static_cast<std::size_t>(sx / 8)] & bit) != 0 ? 255 : 0;
                // AND set keeps the pixel (XOR clear) or inverts it (XOR set); AND clear paints
                // black or white.
                for (int c = 0; c < 3; ++c) p[c] = a ? static_cast<std::uint8_t>(p[c] ^ x) : x;
            } else if (info.type == pointer_colour) {
                const std::uint8_t* s = srow + static_cast<std::size_t>(sx) * 4;
                // Straight alpha, with 127 added to round to nearest: 200 at alpha 128 over 100
                // gives (25600 + 12700 + 127) / 255 = 150.
                const unsigned alpha = s[3];
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<std::uint8_t>((s[c] * alpha + p[c] * (255u - alpha) + 127u) / 255u);
            } else {
                const std::uint8_t* s = srow + static_cast<std::size_t>(sx) * 4;
                // The fourth byte is a switch here, not an opacity: nonzero XORs the colour into
                // the picture, zero replaces the pixel.
                for (int c = 0; c < 3; ++c) p[c] = s[3] != 0 ? static_cast<std::uint8_t>(p[c] ^ s[c]) : s[c];
            }
        }
    }
    return true;
}

std::vector<std::uint8_t> cursor_to_bgra(const PointerShapeInfo& info, const std::uint8_t* shape,
                                         std::size_t shape_bytes, int width, int height) {
    if (shape == nullptr || !pointer_shape_usable(info, shape_bytes) || width <= 0 || height <= 0) return {};
    // The result is packed to these reduced sizes, so a caller asking for more than the shape
    // holds must work out the row length from the smaller width.
    width = std::min<int>(width, static_cast<int>(info.width));
    height = std::min<int>(height, static_cast<int>(pointer_drawn_height(info)));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4, 0);
    const std::size_t xor_offset = static_cast<std::size_t>(info.height / 2) * info.pitch;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* t = &out[(static_cast<std::size_t>(y) * width + x) * 4];
            const std::uint8_t* srow = shape + static_cast<std::size_t>(y) * info.pitch;
            if (info.type == pointer_monochrome) {
                const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (x & 7));
                t[0] = (srow[x / 8] & bit) != 0 ? 255 : 0;
                t[1] = (srow[xor_offset + static_cast<std::size_t>(x / 8)] & bit) != 0 ? 255 : 0;
            } else {
                const std::uint8_t* s = srow + static_cast<std::size_t>(x) * 4;
                // The shape stores blue first and the texels want red first, so the two are
                // exchanged.
                t[0] = s[2];
                t[1] = s[1];
                t[2] = s[0];
                t[3] = s[3];
            }
        }
    return out;
}

}  // namespace qvcap
