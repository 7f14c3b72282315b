#pragma once
// Drawing the mouse pointer into a captured picture on the CPU. Pointer
// shapes come from the platform as outside data: a shape is drawn only when
// it is usable, and only where it overlaps the picture.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvcap {

inline constexpr std::uint32_t pointer_monochrome = 1;
inline constexpr std::uint32_t pointer_colour = 2;
inline constexpr std::uint32_t pointer_masked_colour = 4;
inline constexpr int pointer_max_side = 128;
inline constexpr std::size_t pointer_shape_max_bytes = 1048576;

struct PointerShapeInfo {
    std::uint32_t type = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
};

// Width and height not 0, the buffer holds height x pitch bytes, and the
// pitch holds a row (8 pixels a byte for monochrome, 4 bytes a pixel else);
// other types are never usable.
bool pointer_shape_usable(const PointerShapeInfo& s, std::size_t bytes);

// Rows drawn: half the height for monochrome (AND rows, then XOR rows).
std::uint32_t pointer_drawn_height(const PointerShapeInfo& s);

struct PointerRegion {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The part of a picture the pointer at (x, y) covers, at most 128 x 128.
PointerRegion pointer_region(int x, int y, const PointerShapeInfo& s, int picture_width, int picture_height);

// Blends the shape into pixels, a block of B8G8R8A8 pixels with row distance
// pitch that holds the picture's region (x0, y0, width, height); the shape's
// top-left corner is at (px, py) of the picture. B, G and R change, alpha
// never. False (and nothing drawn) for an unusable shape.
bool blend_pointer_pixels(std::uint8_t* pixels, std::size_t pitch, int x0, int y0, int width, int height,
                          const std::uint8_t* shape, std::size_t shape_bytes, const PointerShapeInfo& info, int px,
                          int py);

// The shape as width x height texels of four bytes for a drawing texture:
// monochrome (AND ? 255 : 0, XOR ? 255 : 0, 0, 0); colour and masked colour
// (R, G, B, fourth byte). Empty for an unusable shape.
std::vector<std::uint8_t> cursor_to_bgra(const PointerShapeInfo& info, const std::uint8_t* shape,
                                         std::size_t shape_bytes, int width, int height);

}  // namespace qvcap
