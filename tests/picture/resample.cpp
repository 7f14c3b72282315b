// The resampler and the fit, against the worked examples and against a numpy
// computation of the same filter (resample_reference.py) on odd sizes and
// extreme aspect ratios.
#include <gtest/gtest.h>

#include "common/process/child_process.h"
#include "common/bytes/hex.h"
#include "remote/picture/resample.h"

namespace {

using qvremote::BgraImage;

// The source pattern of resample_reference.py.
BgraImage pattern(int w, int h) {
    BgraImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                img.pixels[(static_cast<std::size_t>(y) * w + x) * 4 + c] =
                    static_cast<std::uint8_t>((x * 31 + y * 17 + c * 57 + (x * y) % 13 * 5) % 256);
    return img;
}

// Debian's interpreter, which has numpy (scripts/debian-packages).
std::string reference(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/picture/resample_reference.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The trailing line end is removed because callers compare the text exactly or count its hex
    // digits.
    std::string out = qv::run_capture_output(argv, 120000);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(Resample, WorkedExamples) {
    const std::uint8_t two[8] = {0, 0, 0, 0, 255, 0, 0, 0};
    std::uint8_t four[16];
    ASSERT_TRUE(qvremote::resize_bgra(two, 2, 1, four, 4, 1));
    // Pixel centres are aligned, so the four outputs fall at source positions -0.25, 0.25, 0.75
    // and 1.25. The second is 0.25 * 255 = 63.75, stored as 64, and the third 191.25, stored as
    // 191. The outer two have only one pixel in reach and keep its value.
    EXPECT_EQ((std::vector<int>{four[0], four[4], four[8], four[12]}), (std::vector<int>{0, 64, 191, 255}));
    const std::uint8_t row[16] = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0};
    std::uint8_t half[8];
    ASSERT_TRUE(qvremote::resize_bgra(row, 4, 1, half, 2, 1));
    // When shrinking, the triangle filter widens with the ratio, here to a reach of 2. The first
    // output sits at 0.5 and weighs 10, 20 and 30 by 0.75, 0.75 and 0.25: 30 / 1.75 = 17.1.
    // Dividing by the weights actually used keeps the edges from darkening. The second is 57.5 /
    // 1.75 = 32.9, stored as 33.
    EXPECT_EQ(half[0], 17);
    EXPECT_EQ(half[4], 33);
    const BgraImage p = pattern(7, 5);
    std::vector<std::uint8_t> same(p.pixels.size());
    ASSERT_TRUE(qvremote::resize_bgra(p.pixels.data(), 7, 5, same.data(), 7, 5));
    // At an unchanged size each pixel has to come back exactly, alpha included.
    EXPECT_EQ(same, p.pixels);
}

TEST(Resample, RefusesEmptyAndOversizedPictures) {
    std::vector<std::uint8_t> px(16);
    EXPECT_FALSE(qvremote::resize_bgra(nullptr, 2, 2, px.data(), 2, 2));
    EXPECT_FALSE(qvremote::resize_bgra(px.data(), 0, 2, px.data(), 2, 2));
    EXPECT_FALSE(qvremote::resize_bgra(px.data(), 2, 2, px.data(), 2, 0));
    // The buffer holds only 16 bytes, so the refusal has to come from the sizes, before any pixel
    // is read.
    EXPECT_FALSE(qvremote::resize_bgra(px.data(), 8193, 8193, px.data(), 2, 2));  // above 0x4000000 pixels
    BgraImage out;
    EXPECT_FALSE(qvremote::fit_image_within(BgraImage{}, 1920, 1080, out));
}

TEST(Resample, FitNeverEnlarges) {
    struct Case {
        int w, h, bw, bh, want_w, want_h;
    };
    // The smaller of the two ratios decides: for 6000 x 4000 it is 1080 / 4000 = 0.27, giving 1620
    // x 1080. A picture that already fits keeps its size. For 8192 x 3 the height would be about
    // 0.23, and it is held at 1 so that no side vanishes.
    for (const Case c : {Case{800, 600, 1920, 1080, 800, 600}, Case{4000, 1000, 1920, 1080, 1920, 480},
                         Case{1, 5000, 1920, 1080, 1, 1080}, Case{6000, 4000, 1920, 1080, 1620, 1080},
                         Case{1000, 500, 640, 360, 640, 320}, Case{8192, 3, 640, 360, 640, 1}}) {
        BgraImage out;
        ASSERT_TRUE(qvremote::fit_image_within(pattern(c.w, c.h), c.bw, c.bh, out)) << c.w << "x" << c.h;
        EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
        // The script works out the same fit separately, so the expected sizes in the table are
        // checked as well.
        EXPECT_EQ(reference({"fit", std::to_string(c.w), std::to_string(c.h), std::to_string(c.bw), std::to_string(c.bh)}),
                  std::to_string(c.want_w) + " " + std::to_string(c.want_h));
    }
}

TEST(Resample, MatchesTheIndependentComputation) {
    struct Case {
        int sw, sh, tw, th;
    };
    // Odd sizes both ways, reductions by non-integer ratios, enlargement, one
    // pixel to many, and extreme aspect ratios squeezed to a single row or column.
    for (const Case c : {Case{37, 23, 16, 11}, Case{13, 7, 29, 17}, Case{1, 1, 3, 5}, Case{641, 359, 640, 358},
                         Case{5003, 3, 1920, 1}, Case{3, 4999, 1, 1080}, Case{101, 2, 7, 1}, Case{2, 301, 5, 77}}) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.tw) + "x" +
                     std::to_string(c.th));
        const BgraImage src = pattern(c.sw, c.sh);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(c.tw) * c.th * 4);
        ASSERT_TRUE(qvremote::resize_bgra(src.pixels.data(), c.sw, c.sh, out.data(), c.tw, c.th));
        const std::string hex = reference({std::to_string(c.sw), std::to_string(c.sh), std::to_string(c.tw),
                                           std::to_string(c.th)});
        // Two hex digits per byte. If the script failed, its output has the wrong length, and the
        // start of it is shown as the reason.
        ASSERT_EQ(hex.size(), out.size() * 2) << hex.substr(0, 200);
        std::vector<std::uint8_t> want(out.size());
        ASSERT_TRUE(qv::hex_to_bytes(hex, want.data(), want.size()));
        int worst = 0;
        for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(int(out[i]) - int(want[i])));
        // No tolerance: the rounding has to agree in every byte. Comparing the largest difference
        // keeps a failure message short and shows how far off the result is.
        EXPECT_EQ(worst, 0);
    }
}

}  // namespace
