// The Be-right-back slate's pixels: the classic colour, the two lines in
// their bands and centred, opaque everywhere.
#include <gtest/gtest.h>

#include <algorithm>

#include "remote/slate/brb_slate.h"

namespace {

using namespace qvremote;

struct Ink {
    int top = -1, bottom = -1, left = 1 << 30, right = -1;
    int brightest_red = 0;
};

// The box of every pixel other than the background within rows [from, to).
Ink ink(const std::vector<std::uint8_t>& px, int w, int from, int to) {
    Ink k;
    for (int y = from; y < to; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            if (p[0] == slate_b && p[1] == slate_g && p[2] == slate_r) continue;
            if (k.top < 0) k.top = y;
            k.bottom = y;
            k.left = std::min(k.left, x);
            k.right = std::max(k.right, x);
            k.brightest_red = std::max<int>(k.brightest_red, p[2]);
        }
    return k;
}

TEST(BrbSlate, ClassicColourWithTwoCentredLines) {
    std::vector<std::uint8_t> px;
    ASSERT_TRUE(draw_brb_slate(1920, 1080, px));
    ASSERT_EQ(px.size(), 1920u * 1080 * 4);
    for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255);
    EXPECT_EQ(px[0], slate_b);
    EXPECT_EQ(px[1], slate_g);
    EXPECT_EQ(px[2], slate_r);
    // Nothing between the headline's box (ending at row 583) and the subline's (from row 626).
    const Ink gap = ink(px, 1920, 583, 626);
    EXPECT_EQ(gap.top, -1) << "ink in row " << gap.top;
    const Ink head = ink(px, 1920, 0, 583);
    const Ink sub = ink(px, 1920, 626, 1080);
    ASSERT_GE(head.top, 0);
    ASSERT_GE(sub.top, 0);
    EXPECT_GT(head.bottom, 583 - 40) << "the headline sits on its box's bottom";
    EXPECT_GT(head.bottom - head.top, 60) << "a 120-unit bold line";
    EXPECT_LT(sub.top, 626 + 20) << "the subline hangs from its box's top";
    EXPECT_LT(sub.bottom - sub.top, 60) << "a 38-unit line";
    // Lines are centred by their advance, so the ink may sit a few pixels aside.
    EXPECT_NEAR((head.left + head.right) / 2.0, 960, 12);
    EXPECT_NEAR((sub.left + sub.right) / 2.0, 960, 12);
    EXPECT_GE(head.brightest_red, 230);  // near-white
    EXPECT_LE(sub.brightest_red, 160);   // blue-grey
}

TEST(BrbSlate, EmptySizeIsRefused) {
    std::vector<std::uint8_t> px(10, 1);
    EXPECT_FALSE(draw_brb_slate(0, 1080, px));
    EXPECT_TRUE(px.empty());
    EXPECT_FALSE(draw_brb_slate(1920, -1, px));
    EXPECT_TRUE(px.empty());
    ASSERT_TRUE(draw_brb_slate(3, 2, px));  // too small for text, still the colour
    EXPECT_EQ(px, (std::vector<std::uint8_t>{32, 20, 16, 255, 32, 20, 16, 255, 32, 20, 16, 255,
                                             32, 20, 16, 255, 32, 20, 16, 255, 32, 20, 16, 255}));
}

}  // namespace
