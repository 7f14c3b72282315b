// The video processor: BT.601 limited-range values, letterboxing and alpha
// over black, stream alpha.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/gpu/device.h"
#include "platform/gpu/video_processor.h"

namespace gpu = qvplat::gpu;

namespace {

// Gives back a texture of one slice. A failed creation is recorded by EXPECT, which, unlike
// ASSERT, may stand in a function with a return value.
std::shared_ptr<gpu::Texture> make(std::uint32_t w, std::uint32_t h, gpu::Format f) {
    std::shared_ptr<gpu::Texture> t;
    EXPECT_EQ(gpu::Texture::create({w, h, 1, f}, t), gpu::s_ok);
    return t;
}

// The top byte of the colour is alpha, then red, green and blue. The device may go away
// afterwards, since the pixels belong to the texture.
void fill(gpu::Texture& t, std::uint32_t bgra) {
    gpu::Device dev;
    dev.clear_bgra(t, 0, bgra);
}

std::uint8_t Y(const gpu::Texture& t, int x, int y) { return t.slice(0)[y * t.row_pitch() + x]; }
// The chroma plane begins at row `height`, and one U, V pair serves a 2x2 block. For (2, 16) in a
// picture 32 rows high that is row 40, byte 2.
std::uint8_t U(const gpu::Texture& t, int x, int y) {
    return t.slice(0)[(t.desc().height + y / 2) * t.row_pitch() + (x & ~1)];
}
std::uint8_t V(const gpu::Texture& t, int x, int y) {
    return t.slice(0)[(t.desc().height + y / 2) * t.row_pitch() + (x & ~1) + 1];
}

}  // namespace

TEST(VideoProcessor, Bt601LimitedRangeValues) {
    // Reference values: Y = 16 + 219 * luma, U/V = 128 + 224 * (B-Y)/1.772 and (R-Y)/1.402, rounded.
    struct Case { std::uint32_t bgra; int y, u, v; };
    // Worked for red, 0xFFFF0000: R-Y is 0.701, so V = 128 + 224 * 0.5 = 240; B-Y is -0.299, so U
    // = 128 - 38 = 90.
    const Case cases[] = {
        {0xFF000000, 16, 128, 128}, {0xFFFFFFFF, 235, 128, 128}, {0xFFFF0000, 82, 90, 240},
        {0xFF00FF00, 145, 54, 34},  {0xFF0000FF, 41, 240, 110},
    };
    for (const auto& c : cases) {
        auto src = make(8, 4, gpu::Format::bgra8);
        auto dst = make(8, 4, gpu::Format::nv12);
        fill(*src, c.bgra);
        gpu::VideoProcessor vp;
        ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
        EXPECT_NEAR(Y(*dst, 3, 1), c.y, 1) << std::hex << c.bgra;
        EXPECT_NEAR(U(*dst, 3, 1), c.u, 1) << std::hex << c.bgra;
        EXPECT_NEAR(V(*dst, 3, 1), c.v, 1) << std::hex << c.bgra;
    }
}

TEST(VideoProcessor, LetterboxesWiderAndTallerPicturesWithBlackBars) {
    EXPECT_EQ(gpu::VideoProcessor::letterbox(1920, 1080, 1920, 1080).left, 0u);
    const auto wide = gpu::VideoProcessor::letterbox(200, 50, 100, 100);   // 4:1 into a square
    EXPECT_EQ(wide.left, 0u);
    EXPECT_EQ(wide.right, 100u);
    // 200x50 scaled by a half would be 25 rows high; the box has 24, an even number that fits the
    // chroma blocks, and (100 - 24) / 2 puts its top at 38.
    EXPECT_EQ(wide.bottom - wide.top, 24u);
    EXPECT_EQ(wide.top, 38u);

    // The height sets the scale, 32 / 80 = 0.4, which makes the picture 16 columns wide with 24
    // columns of bar on either side.
    auto src = make(40, 80, gpu::Format::bgra8);   // tall: bars left and right
    auto dst = make(64, 32, gpu::Format::nv12);
    fill(*src, 0xFFFFFFFF);
    gpu::VideoProcessor vp;
    ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
    EXPECT_EQ(Y(*dst, 0, 16), 16);
    EXPECT_EQ(Y(*dst, 63, 16), 16);
    EXPECT_EQ(Y(*dst, 32, 16), 235);
    // U is read in the left bar, where it must be neutral for the bar to be black.
    EXPECT_EQ(U(*dst, 2, 16), 128);
    EXPECT_EQ(Y(*dst, 32, 0), 235);
    EXPECT_EQ(Y(*dst, 32, 31), 235);
}

TEST(VideoProcessor, AlphaGoesOverBlackAndSourceRectanglesAreChecked) {
    auto src = make(8, 8, gpu::Format::bgra8);
    auto dst = make(8, 8, gpu::Format::nv12);
    // The colour bytes are full white, so luma 16 can result from the alpha alone.
    fill(*src, 0x00FFFFFF);   // white with alpha 0 shows black
    gpu::VideoProcessor vp;
    ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
    EXPECT_EQ(Y(*dst, 4, 4), 16);
    fill(*src, 0x80FFFFFF);   // half alpha: mid grey
    ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
    EXPECT_NEAR(Y(*dst, 4, 4), 126, 1);
    // Reaches column 9 of an 8-column source and must be refused.
    gpu::Rect32 outside{4, 4, 9, 8};
    EXPECT_EQ(vp.blt(*src, 0, &outside, *dst, 0), gpu::e_invalidarg);
    // The formats are fixed by role: BGRA in, NV12 out, and not the other way round.
    EXPECT_EQ(vp.blt(*dst, 0, nullptr, *src, 0), gpu::e_invalidarg);
}

TEST(VideoProcessor, StreamAlphaFadesTheWholePictureOverBlack) {
    // Y of white faded by a over black: 16 + 219 * a, the picture's own alpha
    // multiplied in.
    struct Case { std::uint32_t bgra; bool enable; float alpha; int y; };
    // Values below 0 act as 0, NAN acts as fully opaque, and with enable off the 0.2 is ignored.
    // At 0.25 white gives 16 + 219 * 0.25, about 71, nearly the same as half picture alpha times
    // half stream alpha.
    const Case cases[] = {
        {0xFFFFFFFF, true, 0.5f, 126},  {0xFFFFFFFF, true, 0.0f, 16},   {0xFFFFFFFF, true, 1.0f, 235},
        {0xFFFFFFFF, false, 0.2f, 235}, {0xFFFFFFFF, true, -3.0f, 16},  {0xFFFFFFFF, true, NAN, 235},
        {0x80FFFFFF, true, 0.5f, 71},   {0xFFFFFFFF, true, 0.25f, 71},
    };
    for (const auto& c : cases) {
        // Width 16 is halved into the 8x8 target, so the fade is checked with and without scaling.
        for (const std::uint32_t w : {8u, 16u}) {   // same size, and scaled
            auto src = make(w, w, gpu::Format::bgra8);
            auto dst = make(8, 8, gpu::Format::nv12);
            fill(*src, c.bgra);
            gpu::VideoProcessor vp;
            vp.set_stream_alpha(c.enable, c.alpha);
            ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
            EXPECT_NEAR(Y(*dst, 4, 4), c.y, 1) << std::hex << c.bgra << " " << c.alpha << " " << w;
            EXPECT_NEAR(U(*dst, 4, 4), 128, 1);
        }
    }
    // Switched off again, the next picture is whole.
    auto src = make(8, 8, gpu::Format::bgra8);
    auto dst = make(8, 8, gpu::Format::nv12);
    fill(*src, 0xFFFFFFFF);
    gpu::VideoProcessor vp;
    vp.set_stream_alpha(true, 0.5f);
    // Repeating 0.5 shows that turning the fade off is enough, without setting the value back to
    // 1.
    vp.set_stream_alpha(false, 0.5f);
    ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
    EXPECT_EQ(Y(*dst, 4, 4), 235);
}
