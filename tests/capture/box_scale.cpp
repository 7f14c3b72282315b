// The box filter that reduces B8G8R8A8 pictures to packed RGB.
#include "capture/box_scale.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A naive reference: the mean of every source pixel whose box it is.
Bytes reference(const Bytes& src, std::size_t pitch, int sw, int sh, int tw, int th) {
    Bytes out;
    for (int y = 0; y < th; ++y) {
        // Integer division puts the box edges on whole rows: 5 rows to 2 gives rows 0-1 and 2-4.
        // The lower limit of y0 + 1 keeps a box from being empty when the target is larger than
        // the source, so n is never 0 below.
        int y0 = y * sh / th, y1 = std::min(sh, std::max(y0 + 1, (y + 1) * sh / th));
        for (int x = 0; x < tw; ++x) {
            int x0 = x * sw / tw, x1 = std::min(sw, std::max(x0 + 1, (x + 1) * sw / tw));
            // Reads the source bytes in reverse to write red, green, blue; byte 3, the alpha, is
            // never read.
            for (int c : {2, 1, 0}) {
                unsigned sum = 0, n = 0;
                for (int yy = y0; yy < y1; ++yy)
                    for (int xx = x0; xx < x1; ++xx, ++n) sum += src[yy * pitch + xx * 4 + c];
                // Adding half the count rounds to the nearest value, halves upwards: a sum of 22
                // over 4 pixels is 5.5 and becomes 6.
                out.push_back(static_cast<std::uint8_t>((sum + n / 2) / n));
            }
        }
    }
    return out;
}

TEST(BoxScale, FiveByFiveToTwoByTwo) {
    // Pitch wider than the row; alpha is noise and must not matter.
    const int sw = 5, sh = 5;
    // A row of 5 pixels takes 20 bytes, so 4 bytes of 0xEE filler follow each one. Code that
    // stepped by the width instead of the pitch would drift into them.
    const std::size_t pitch = 24;
    Bytes src(pitch * sh, 0xEE);
    std::mt19937 rng(3);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            std::uint8_t* p = &src[y * pitch + x * 4];
            // The formulas give each channel its own range (at most 44, 184 and 216), so swapped
            // channels show up and nothing wraps in a byte.
            p[0] = static_cast<std::uint8_t>(x * 10 + y);        // B
            p[1] = static_cast<std::uint8_t>(100 + x + y * 20);  // G
            p[2] = static_cast<std::uint8_t>(200 + x * y);       // R
            p[3] = static_cast<std::uint8_t>(rng());
        }
    Bytes out;
    qvcap::box_downscale_bgra(src.data(), pitch, sw, sh, 2, 2, out);
    ASSERT_EQ(out.size(), 12u);
    // Top-left box: columns 0-1, rows 0-1. Bottom-right: columns 2-4, rows 2-4.
    EXPECT_EQ(out[0], (200 + 200 + 200 + 201 + 2) / 4);  // R
    EXPECT_EQ(out[1], (100 + 101 + 120 + 121 + 2) / 4);  // G
    EXPECT_EQ(out[2], (0 + 10 + 1 + 11 + 2) / 4);        // B
    unsigned r = 0;
    for (int y = 2; y < 5; ++y)
        for (int x = 2; x < 5; ++x) r += 200 + x * y;
    // Byte 9 is the red of the fourth pixel. Its nine values sum to 9 * 200 + 81 = 1881, and (1881
    // + 4) / 9 gives 209.
    EXPECT_EQ(out[9], (r + 4) / 9);
    EXPECT_EQ(out, reference(src, pitch, sw, sh, 2, 2));
}

TEST(BoxScale, MatchesReferenceAtOtherSizes) {
    std::mt19937 rng(8);
    // In order: exact 6 by 6 boxes, an unchanged size, an enlargement where source pixels repeat,
    // a whole row averaged into one pixel, and uneven boxes 2 or 3 columns wide and 1 or 2 rows
    // high.
    const int cases[][4] = {{1920, 1080, 320, 180}, {7, 3, 7, 3}, {3, 7, 5, 9}, {100, 1, 1, 1}, {641, 359, 320, 180}};
    for (auto& c : cases) {
        const std::size_t pitch = static_cast<std::size_t>(c[0]) * 4;
        Bytes src(pitch * c[1]);
        for (auto& v : src) v = static_cast<std::uint8_t>(rng());
        Bytes out;
        qvcap::box_downscale_bgra(src.data(), pitch, c[0], c[1], c[2], c[3], out);
        EXPECT_EQ(out, reference(src, pitch, c[0], c[1], c[2], c[3])) << c[0] << "x" << c[1];
    }
}

TEST(BoxScale, BadArgumentsLeaveTargetEmpty) {
    // The target starts with an old byte in it, so finding it empty shows that a refused call
    // clears it and does not leave the previous picture behind.
    Bytes src(64, 1), out = {9};
    qvcap::box_downscale_bgra(src.data(), 16, 4, 4, 0, 2, out);
    EXPECT_TRUE(out.empty());
    out = {9};
    qvcap::box_downscale_bgra(src.data(), 8, 4, 4, 2, 2, out);  // pitch shorter than a row
    EXPECT_TRUE(out.empty());
    qvcap::box_downscale_bgra(nullptr, 16, 4, 4, 2, 2, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
