// The CPU pointer blend: the three shape types, unusable shapes, clipping at
// the picture's edges and the 128 x 128 limit.
#include "capture/pointer_blend.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using qvcap::PointerShapeInfo;

using Px = std::array<std::uint8_t, 4>;

// Blends a 1 x 1 shape pixel over one picture pixel.
Px blend_one(std::uint32_t type, std::vector<std::uint8_t> shape, std::uint32_t pitch, std::uint32_t height, Px pixel) {
    // The shape is 1 pixel wide, but height is the caller's: a monochrome pixel needs height 2,
    // one row for each mask.
    PointerShapeInfo info{type, 1, height, pitch};
    // The picture is a single pixel with a row stride of 4 bytes, and shape and picture both start
    // at 0,0, so no clipping takes part in the result.
    EXPECT_TRUE(qvcap::blend_pointer_pixels(pixel.data(), 4, 0, 0, 1, 1, shape.data(), shape.size(), info, 0, 0));
    return pixel;
}

// Each picture pixel carries 9 in its fourth byte and every case wants it back, so the blend may
// change only the three colour bytes. For the half-covered colour over white, the first byte is
// (200 x 128 + 255 x 127) / 255 = 227.4, which gives 227. In the masked type a mask of 0xFF XORs
// the shape with the picture (0xF0 ^ 0x0F = 0xFF), and a mask of 0 replaces the picture.
TEST(PointerBlend, PixelRules) {
    struct Case {
        const char* what;
        std::uint32_t type;
        std::vector<std::uint8_t> shape;
        std::uint32_t pitch, height;
        Px pixel, want;
    } cases[] = {
        {"colour half over black", 2, {200, 100, 0, 128}, 4, 1, {0, 0, 0, 9}, {100, 50, 0, 9}},
        {"colour half over white", 2, {200, 100, 0, 128}, 4, 1, {255, 255, 255, 9}, {227, 177, 127, 9}},
        {"colour opaque", 2, {200, 100, 0, 255}, 4, 1, {7, 7, 7, 9}, {200, 100, 0, 9}},
        // (1 x 128 + 127) / 255 = 1: the blend rounds to the nearest value.
        {"colour rounds to nearest", 2, {1, 0, 0, 128}, 4, 1, {0, 0, 0, 9}, {1, 0, 0, 9}},
        {"colour clear", 2, {200, 100, 0, 0}, 4, 1, {7, 8, 9, 9}, {7, 8, 9, 9}},
        // Monochrome: row 0 the AND mask, row 1 the XOR mask; the pixel is bit 7.
        {"mono and 1 xor 0", 1, {0x80, 0x00}, 1, 2, {10, 20, 30, 9}, {10, 20, 30, 9}},
        {"mono and 1 xor 1", 1, {0x80, 0x80}, 1, 2, {10, 20, 30, 9}, {245, 235, 225, 9}},
        {"mono and 0 xor 0", 1, {0x00, 0x00}, 1, 2, {10, 20, 30, 9}, {0, 0, 0, 9}},
        {"mono and 0 xor 1", 1, {0x00, 0x80}, 1, 2, {10, 20, 30, 9}, {255, 255, 255, 9}},
        {"masked, mask set", 4, {0x0F, 0x0F, 0x0F, 0xFF}, 4, 1, {0xF0, 0xF0, 0xF0, 9}, {0xFF, 0xFF, 0xFF, 9}},
        {"masked, mask clear", 4, {0x0F, 0x0F, 0x0F, 0x00}, 4, 1, {0xF0, 0xF0, 0xF0, 9}, {0x0F, 0x0F, 0x0F, 9}},
    };
    for (auto& c : cases) EXPECT_EQ(blend_one(c.type, c.shape, c.pitch, c.height, c.pixel), c.want) << c.what;
}

TEST(PointerBlend, UnusableShapesDrawNothing) {
    // All the bytes are 0xFF and there are more of them than any case claims, so a refusal must
    // come from the shape's fields and the size passed in. Had a shape been drawn, the 0x11
    // picture would show it.
    std::vector<std::uint8_t> bytes(64 * 64, 0xFF);
    struct Case {
        const char* what;
        PointerShapeInfo info;
        std::size_t size;
    } cases[] = {
        {"width 0", {2, 0, 4, 16}, 64},
        {"height 0", {2, 4, 0, 16}, 64},
        {"buffer shorter than height x pitch", {2, 4, 4, 16}, 63},
        {"colour pitch below 4 x width", {2, 4, 4, 15}, 64},
        {"masked pitch below 4 x width", {4, 4, 4, 15}, 64},
        {"monochrome pitch x 8 below width", {1, 17, 4, 2}, 64},
        {"unknown type", {3, 4, 4, 16}, 64},
    };
    // A refused shape has to be refused the same way by all three functions: not usable, no blend
    // with the picture left as it was, and no cursor texels.
    for (auto& c : cases) {
        std::vector<std::uint8_t> px(16 * 16 * 4, 0x11), before = px;
        EXPECT_FALSE(qvcap::pointer_shape_usable(c.info, c.size)) << c.what;
        EXPECT_FALSE(qvcap::blend_pointer_pixels(px.data(), 64, 0, 0, 16, 16, bytes.data(), c.size, c.info, 0, 0))
            << c.what;
        EXPECT_EQ(px, before) << c.what;
        EXPECT_TRUE(qvcap::cursor_to_bgra(c.info, bytes.data(), c.size, 4, 4).empty()) << c.what;
    }
    // Both limits are met with nothing to spare: 4 rows x 2 bytes = 8 bytes, and 2 bytes x 8 = 16
    // pixels of width.
    EXPECT_TRUE(qvcap::pointer_shape_usable({1, 16, 4, 2}, 8)) << "exactly enough";
}

// Draws an opaque white colour shape at (x, y) into a black w x h picture
// through the region, as the capture does, and returns the picture.
std::vector<std::uint8_t> draw(int x, int y, std::uint32_t sw, std::uint32_t sh, int w, int h, std::uint32_t type = 2) {
    // A monochrome row holds one bit per pixel rounded up to whole bytes, so 16 pixels take 2
    // bytes; the other types take 4 bytes per pixel.
    PointerShapeInfo info{type, sw, sh, type == 1 ? (sw + 7) / 8 : sw * 4};
    std::vector<std::uint8_t> shape(static_cast<std::size_t>(info.pitch) * sh, 0xFF);
    if (type == 1)  // AND rows clear, XOR rows set: white
        std::fill(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(info.pitch * (sh / 2)), 0);
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(w) * h * 4, 0);
    // The region is in picture coordinates and its x1 and y1 are exclusive. An 8 x 8 shape at
    // -5,-5 leaves 0 to 3 both ways.
    auto r = qvcap::pointer_region(x, y, info, w, h);
    if (r.empty()) return pic;
    // The region is copied out, blended and copied back.
    const int rw = r.x1 - r.x0, rh = r.y1 - r.y0;
    // The picture is still all black here, so a zeroed block equals what copying the region out
    // would give.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(rw) * rh * 4, 0);
    // The block's place in the picture and the shape's own position are passed separately. With
    // the shape at -5 and the block at 0, the block's first column takes shape column 5.
    EXPECT_TRUE(qvcap::blend_pointer_pixels(block.data(), static_cast<std::size_t>(rw) * 4, r.x0, r.y0, rw, rh,
                                            shape.data(), shape.size(), info, x, y));
    // Rows are copied one at a time because a block row is rw pixels long and a picture row w.
    for (int j = 0; j < rh; ++j)
        std::copy_n(&block[static_cast<std::size_t>(j) * rw * 4], rw * 4,
                    &pic[(static_cast<std::size_t>(r.y0 + j) * w + r.x0) * 4]);
    return pic;
}

// Looking at the first byte of each pixel is enough, since draw leaves only black and white.
int white_count(const std::vector<std::uint8_t>& pic) {
    int n = 0;
    for (std::size_t i = 0; i < pic.size(); i += 4) n += pic[i] == 255 ? 1 : 0;
    return n;
}

TEST(PointerBlend, ClippedToThePictureAndTo128) {
    struct Case {
        const char* what;
        int x, y;
        std::uint32_t sw, sh, type;
        int w, h, want_white;
    } cases[] = {
        {"inside", 2, 3, 4, 5, 2, 20, 20, 20},
        {"partly off the top-left", -5, -5, 8, 8, 2, 20, 20, 9},
        {"partly off the bottom-right", 17, 18, 8, 8, 2, 20, 20, 6},
        {"wholly off", -10, 2, 8, 8, 2, 20, 20, 0},
        {"200 x 200 cut to 128 x 128", 0, 0, 200, 200, 2, 300, 300, 128 * 128},
        {"monochrome draws half its height", 0, 0, 16, 64, 1, 40, 40, 16 * 32},
    };
    // The wanted counts are visible width x height: top-left 3 x 3 = 9, bottom-right (20 - 17) x
    // (20 - 18) = 6. The shape at x = -10 ends at -2 and leaves nothing.
    for (auto& c : cases) EXPECT_EQ(white_count(draw(c.x, c.y, c.sw, c.sh, c.w, c.h, c.type)), c.want_white) << c.what;
    auto pic = draw(-5, -5, 8, 8, 20, 20);
    // The total of 9 would not show where the pixels landed: 2,2 is the last one covered, as -5 +
    // 8 = 3 is exclusive, and 3,3 must stay black.
    EXPECT_EQ(pic[(2 * 20 + 2) * 4], 255);
    EXPECT_EQ(pic[(3 * 20 + 3) * 4], 0);
}

TEST(PointerBlend, CursorTexels) {
    // Monochrome 2 x 2 (AND row, XOR row), colour 1 x 1.
    std::vector<std::uint8_t> mono{0x80, 0x40};
    // A monochrome texel carries the two masks instead of a colour: the AND bit in byte 0 and the
    // XOR bit in byte 1, each as 0 or 255. AND 0x80 is the bits 1,0 and XOR 0x40 the bits 0,1.
    // Shape height 2 makes one texel row, hence the size 2 x 1.
    auto t = qvcap::cursor_to_bgra({1, 2, 2, 1}, mono.data(), mono.size(), 2, 1);
    EXPECT_EQ(t, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255, 0, 0}));
    std::vector<std::uint8_t> colour{1, 2, 3, 4};
    // For a colour shape the first and third bytes change places, while the second and fourth
    // stay.
    EXPECT_EQ(qvcap::cursor_to_bgra({2, 1, 1, 4}, colour.data(), 4, 1, 1), (std::vector<std::uint8_t>{3, 2, 1, 4}));
}

}  // namespace
