// The Be-right-back slate's pixels and texture.
#include <gtest/gtest.h>

#include "platform/sim/control.h"
#include "sender/media/brb_slate.h"

namespace {

using namespace qvsend;

// Rows that hold any pixel other than the background.
std::pair<int, int> text_rows(const std::vector<std::uint8_t>& px, int w, int from, int to) {
    int first = -1, last = -1;
    for (int y = from; y < to; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            if (p[0] != slate_b || p[1] != slate_g || p[2] != slate_r) {
                if (first < 0) first = y;
                last = y;
                break;
            }
        }
    return {first, last};
}

TEST(BrbSlate, ClassicColourWithTwoLinesAroundTheMiddle) {
    std::vector<std::uint8_t> px;
    ASSERT_TRUE(draw_brb_slate(1920, 1080, px));
    ASSERT_EQ(px.size(), 1920u * 1080 * 4);
    for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255);
    // Corners and the band between the lines are the background.
    EXPECT_EQ(px[0], slate_b);
    EXPECT_EQ(px[1], slate_g);
    EXPECT_EQ(px[2], slate_r);
    const auto head = text_rows(px, 1920, 0, 1080 * 54 / 100 + 1);
    const auto sub = text_rows(px, 1920, 1080 * 58 / 100, 1080);
    ASSERT_GE(head.first, 0);
    ASSERT_GE(sub.first, 0);
    EXPECT_LE(head.second, 583);       // the headline ends above 54 %
    EXPECT_GT(head.second, 440);       // and is a large line close to it
    EXPECT_GE(sub.first, 626);       // the subline starts below 58 %
    EXPECT_LT(sub.second, 700);
    // The headline is near-white, the subline blue-grey: brightest pixel of each.
    auto brightest = [&](std::pair<int, int> rows) {
        int best = 0;
        for (int y = rows.first; y <= rows.second; ++y)
            for (int x = 0; x < 1920; ++x) best = std::max<int>(best, px[(static_cast<std::size_t>(y) * 1920 + x) * 4 + 2]);
        return best;
    };
    EXPECT_GE(brightest(head), 230);
    EXPECT_LE(brightest(sub), 160);
}

TEST(BrbSlate, EmptySizeIsRefused) {
    std::vector<std::uint8_t> px(10, 1);
    EXPECT_FALSE(draw_brb_slate(0, 1080, px));
    EXPECT_TRUE(px.empty());
    EXPECT_FALSE(draw_brb_slate(1920, -1, px));
}

TEST(BrbSlate, TextureHoldsThePixels) {
    qvplat::sim::TempMachine machine(qvplat::sim::basic_machine());
    std::shared_ptr<qvplat::gpu::Device> dev;
    ASSERT_EQ(qvplat::gpu::Device::create(0, dev), qvplat::gpu::s_ok);
    auto t = make_slate_texture(*dev, 320, 180);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->desc().width, 320u);
    EXPECT_EQ(t->desc().bind_flags, qvplat::gpu::bind_shader_resource | qvplat::gpu::bind_render_target);
    const std::uint8_t* p = t->slice(0);
    EXPECT_EQ(p[0], slate_b);
    EXPECT_EQ(p[2], slate_r);
    EXPECT_EQ(p[3], 255);
    EXPECT_FALSE(make_slate_texture(*dev, 0, 180));
}

}  // namespace
