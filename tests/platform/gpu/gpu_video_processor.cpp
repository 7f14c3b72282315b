// The video processor: BT.601 limited-range values, letterboxing and alpha
// over black, stream alpha, and every pixel within one code value of a
// plain per-pixel conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>
#include <random>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/video_processor.h"

namespace gpu = qvplat::gpu;

namespace {

// EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
// function that returns one.
std::shared_ptr<gpu::Texture> make(std::uint32_t w, std::uint32_t h, gpu::Format f) {
    std::shared_ptr<gpu::Texture> t;
    EXPECT_EQ(gpu::Texture::create({w, h, 1, f}, t), gpu::s_ok);
    return t;
}

// The colour is written 0xAARRGGBB, so in memory the bytes run B, G, R, A. A device made for the
// one call is enough, as the pixels live in the texture.
void fill(gpu::Texture& t, std::uint32_t bgra) {
    gpu::Device dev;
    dev.clear_bgra(t, 0, bgra);
}

std::uint8_t Y(const gpu::Texture& t, int x, int y) { return t.slice(0)[y * t.row_pitch() + x]; }
// NV12 keeps a half-height plane of U, V byte pairs right after the luma rows, with the same
// pitch. Clearing the lowest bit of x finds the start of the pair: for (3, 1) in an 8x4 picture
// that is row 4, byte 2, and V is byte 3.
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
    // Worked for blue, 0xFF0000FF: luma is 0.114, so Y = 16 + 25 = 41; B-Y is 0.886, so U = 128 +
    // 112 = 240; R-Y is -0.114, so V = 128 - 18 = 110.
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
        // One code value of slack allows for integer rounding in the conversion.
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
    // Halving 200x50 gives 100x25, but the height comes out as 24, since a 2x2 chroma block must
    // not straddle picture and bar. The 76 rows left over split into 38 above and 38 below.
    EXPECT_EQ(wide.bottom - wide.top, 24u);
    EXPECT_EQ(wide.top, 38u);

    // At 32 rows high the picture is 16 columns wide and stands in columns 24 to 39. Columns 0 and
    // 63 are therefore bar, and column 32 is picture from the first row to the last.
    auto src = make(40, 80, gpu::Format::bgra8);   // tall: bars left and right
    auto dst = make(64, 32, gpu::Format::nv12);
    fill(*src, 0xFFFFFFFF);
    gpu::VideoProcessor vp;
    ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
    EXPECT_EQ(Y(*dst, 0, 16), 16);
    EXPECT_EQ(Y(*dst, 63, 16), 16);
    EXPECT_EQ(Y(*dst, 32, 16), 235);
    // Black needs neutral chroma as well as luma 16; zeroed chroma bytes would tint the bar.
    EXPECT_EQ(U(*dst, 2, 16), 128);
    EXPECT_EQ(Y(*dst, 32, 0), 235);
    EXPECT_EQ(Y(*dst, 32, 31), 235);
}

TEST(VideoProcessor, AlphaGoesOverBlackAndSourceRectanglesAreChecked) {
    auto src = make(8, 8, gpu::Format::bgra8);
    auto dst = make(8, 8, gpu::Format::nv12);
    fill(*src, 0x00FFFFFF);   // white with alpha 0 shows black
    gpu::VideoProcessor vp;
    ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
    EXPECT_EQ(Y(*dst, 4, 4), 16);
    fill(*src, 0x80FFFFFF);   // half alpha: mid grey
    ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
    // 0x80 is 128 of 255, so Y = 16 + 219 * 0.502, about 126.
    EXPECT_NEAR(Y(*dst, 4, 4), 126, 1);
    // The right edge of 9 lies one past the 8 columns; the rectangle is refused, not clipped.
    gpu::Rect32 outside{4, 4, 9, 8};
    EXPECT_EQ(vp.blt(*src, 0, &outside, *dst, 0), gpu::e_invalidarg);
    // Textures swapped: an NV12 source with a BGRA target is refused.
    EXPECT_EQ(vp.blt(*dst, 0, nullptr, *src, 0), gpu::e_invalidarg);
}

TEST(VideoProcessor, StreamAlphaFadesTheWholePictureOverBlack) {
    // Y of white faded by a over black: 16 + 219 * a, the picture's own alpha
    // multiplied in.
    struct Case { std::uint32_t bgra; bool enable; float alpha; int y; };
    // Out-of-range and odd values: -3 counts as 0, NAN as 1, and a value given with enable off has
    // no effect. Both alphas multiply: 0x80 with 0.5 is about 0.251, and 16 + 219 * 0.251 is 71.
    const Case cases[] = {
        {0xFFFFFFFF, true, 0.5f, 126},  {0xFFFFFFFF, true, 0.0f, 16},   {0xFFFFFFFF, true, 1.0f, 235},
        {0xFFFFFFFF, false, 0.2f, 235}, {0xFFFFFFFF, true, -3.0f, 16},  {0xFFFFFFFF, true, NAN, 235},
        {0x80FFFFFF, true, 0.5f, 71},   {0xFFFFFFFF, true, 0.25f, 71},
    };
    for (const auto& c : cases) {
        for (const std::uint32_t w : {8u, 16u}) {   // same size, and scaled
            auto src = make(w, w, gpu::Format::bgra8);
            auto dst = make(8, 8, gpu::Format::nv12);
            fill(*src, c.bgra);
            gpu::VideoProcessor vp;
            vp.set_stream_alpha(c.enable, c.alpha);
            ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
            EXPECT_NEAR(Y(*dst, 4, 4), c.y, 1) << std::hex << c.bgra << " " << c.alpha << " " << w;
            // White faded over black is grey, so chroma must stay neutral whatever the alpha.
            EXPECT_NEAR(U(*dst, 4, 4), 128, 1);
        }
    }
    // Switched off again, the next picture is whole.
    auto src = make(8, 8, gpu::Format::bgra8);
    auto dst = make(8, 8, gpu::Format::nv12);
    fill(*src, 0xFFFFFFFF);
    gpu::VideoProcessor vp;
    vp.set_stream_alpha(true, 0.5f);
    // The 0.5 is passed again on purpose: the switch decides, not the value.
    vp.set_stream_alpha(false, 0.5f);
    ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok);
    EXPECT_EQ(Y(*dst, 4, 4), 235);
}

namespace {

// The conversion written out pixel by pixel: bilinear sampling at pixel
// centres, alpha (times the stream alpha) over black, BT.601 limited range,
// chroma from the 2x2 average. Returns the target's bytes.
std::vector<std::uint8_t> plain_blt(const gpu::Texture& src, std::uint32_t dw, std::uint32_t dh, unsigned ka) {
    // The caller gives even target sides and ka from 0 to 255, where 255 means not faded.
    const std::uint32_t iw = src.desc().width, ih = src.desc().height;
    const gpu::Rect32 box = gpu::VideoProcessor::letterbox(iw, ih, dw, dh);
    const std::uint32_t bw = box.right - box.left, bh = box.bottom - box.top;
    // Luma 16 and, in the half-size plane after it, chroma 128 are black. The loops below write
    // inside the box alone, so what stays of this fill is the bars.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 3 / 2, 16);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(dw) * dh, out.end(), 128);
    auto sample = [&](std::uint32_t x, std::uint32_t y, unsigned px[3]) {
        auto pos = [](std::uint32_t i, std::uint32_t in, std::uint32_t outn) {
            // Maps the centre of target pixel i to a source position in 16.16 fixed point: (i +
            // 0.5) * in / outn - 0.5. Going from 640 to 320, pixel 0 gives 65536 - 32768 = 32768,
            // halfway between source pixels 0 and 1. The 64-bit type keeps the product from
            // overflowing.
            const std::int64_t f = ((2 * static_cast<std::int64_t>(i) + 1) * in * 65536) / (2 * outn) - 32768;
            // When enlarging, the first centre falls before the picture: 160 to 320 gives -16384
            // for pixel 0, which becomes 0. The upper bound keeps the whole part within the last
            // source pixel.
            return std::clamp<std::int64_t>(f, 0, (static_cast<std::int64_t>(in) - 1) * 65536);
        };
        const std::int64_t fx = pos(x, iw, bw), fy = pos(y, ih, bh);
        const std::uint32_t x0 = static_cast<std::uint32_t>(fx >> 16), y0 = static_cast<std::uint32_t>(fy >> 16);
        // At the last column or row the neighbour is the pixel itself; without the limit the read
        // would leave the picture.
        const std::uint32_t x1 = std::min(x0 + 1, iw - 1), y1 = std::min(y0 + 1, ih - 1);
        // The top 8 bits of the fraction are the neighbour's weight, 0 to 255; the nearer pixel
        // gets 256 less that, so a pair of weights adds up to 256.
        const unsigned wx = static_cast<unsigned>((fx >> 8) & 0xFF), wy = static_cast<unsigned>((fy >> 8) & 0xFF);
        const std::uint8_t* r0 = src.slice(0) + src.row_pitch() * y0;
        const std::uint8_t* r1 = src.slice(0) + src.row_pitch() * y1;
        unsigned c[4];
        for (int k = 0; k < 4; ++k) {
            const unsigned top = r0[4 * x0 + k] * (256 - wx) + r0[4 * x1 + k] * wx;
            const unsigned bot = r1[4 * x0 + k] * (256 - wx) + r1[4 * x1 + k] * wx;
            // Two passes of weights scale by 256 * 256 = 65536. Rounding happens once, here, by
            // adding half of that; rounding after the first pass too would lose accuracy. The
            // largest sum, 255 * 65536 + 32768, fits in 32 bits.
            c[k] = (top * (256 - wy) + bot * wy + 32768) >> 16;
        }
        // Adding 127 before dividing by 255 rounds to nearest. An opaque pixel with ka 102 gets
        // alpha 102.
        const unsigned a = ka == 255 ? c[3] : (c[3] * ka + 127) / 255;
        // Black adds nothing to the blend, so laying a pixel over it is a plain multiplication by
        // alpha.
        for (int k = 0; k < 3; ++k) px[k] = (c[k] * a + 127) / 255;
    };
    // Steps by whole 2x2 blocks, since four pixels share a chroma pair. This relies on letterbox
    // giving a box with even sides and an even origin.
    for (std::uint32_t y = 0; y < bh; y += 2)
        for (std::uint32_t x = 0; x < bw; x += 2) {
            unsigned sum[3] = {0, 0, 0};
            for (std::uint32_t dy = 0; dy < 2; ++dy)
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    unsigned px[3];
                    sample(x + dx, y + dy, px);
                    std::uint8_t yy, u, v;
                    // The arguments are blue, green, red, as in memory. The u and v of a single
                    // pixel are dropped; chroma comes from the block's average below.
                    gpu::bgra_to_yuv601(static_cast<std::uint8_t>(px[0]), static_cast<std::uint8_t>(px[1]),
                                        static_cast<std::uint8_t>(px[2]), yy, u, v);
                    out[static_cast<std::size_t>(box.top + y + dy) * dw + box.left + x + dx] = yy;
                    for (int k = 0; k < 3; ++k) sum[k] += px[k];
                }
            std::uint8_t yy, u, v;
            // The average is taken over colours that already have alpha applied, with 2 added to
            // round. Its luma is dropped, as each pixel has its own.
            gpu::bgra_to_yuv601(static_cast<std::uint8_t>((sum[0] + 2) / 4), static_cast<std::uint8_t>((sum[1] + 2) / 4),
                                static_cast<std::uint8_t>((sum[2] + 2) / 4), yy, u, v);
            // The column isn't halved: a U, V pair takes two bytes for two pixels, so it starts at
            // the block's own x.
            std::uint8_t* uv = out.data() + static_cast<std::size_t>(dw) * dh + static_cast<std::size_t>((box.top + y) / 2) * dw + box.left + x;
            uv[0] = u;
            uv[1] = v;
        }
    return out;
}

// A picture with smooth gradients and a hard-edged block, as desktops and
// games have them; `alpha` for every pixel.
void paint(gpu::Texture& t, std::uint8_t alpha, unsigned seed) {
    // A fixed seed gives the same picture in each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    const std::uint32_t w = t.desc().width, h = t.desc().height;
    const std::uint32_t bx = rng() % w, by = rng() % h;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // The non-const slice access counts as a write by the program, so the processor looks
            // at the alpha painted here.
            std::uint8_t* p = t.slice(0) + t.row_pitch() * y + 4 * x;
            // The block may start anywhere and is cut off at the right or bottom edge if it
            // doesn't fit.
            const bool block = x >= bx && x < bx + w / 5 && y >= by && y < by + h / 5;
            p[0] = static_cast<std::uint8_t>(block ? 240 : x * 255 / w);
            p[1] = static_cast<std::uint8_t>(block ? 30 : y * 255 / h);
            // Runs from 64 to 190, so the sum can't wrap around in a byte.
            p[2] = static_cast<std::uint8_t>(block ? 200 : (x + y) * 127 / (w + h) + 64);
            p[3] = alpha;
        }
}

}  // namespace

TEST(VideoProcessor, EveryPixelWithinOneCodeValueOfThePlainConversion) {
    struct Case {
        const char* what;
        std::uint32_t sw, sh, dw, dh;
        std::uint8_t alpha;
        float stream;   // 1: not faded
    } cases[] = {
        {"same size, opaque", 320, 180, 320, 180, 255, 1.0f},
        {"same size, half alpha", 320, 180, 320, 180, 128, 1.0f},
        {"same size, faded", 320, 180, 320, 180, 255, 0.4f},
        {"scaled down", 640, 360, 320, 180, 255, 1.0f},
        {"scaled up, faded", 160, 90, 320, 180, 200, 0.7f},
        {"letterboxed", 400, 300, 320, 180, 255, 1.0f},
        {"pillarboxed, odd size", 171, 333, 320, 180, 255, 1.0f},
    };
    for (const auto& c : cases) {
        auto src = make(c.sw, c.sh, gpu::Format::bgra8);
        auto dst = make(c.dw, c.dh, gpu::Format::nv12);
        paint(*src, c.alpha, c.sw * 7 + c.sh);
        gpu::VideoProcessor vp;
        vp.set_stream_alpha(c.stream < 1.0f, c.stream);
        ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok) << c.what;
        // The stream alpha as a rounded byte, to match the reference's integer arithmetic: 0.4
        // gives 102.
        const unsigned ka = c.stream < 1.0f ? static_cast<unsigned>(c.stream * 255.0f + 0.5f) : 255u;
        const std::vector<std::uint8_t> want = plain_blt(*src, c.dw, c.dh, ka);
        int worst = 0;
        // Covers both planes: for 180 rows, 180 of luma and 90 of chroma. The texture is stepped
        // by its pitch, while the reference is packed at the target width.
        for (std::uint32_t row = 0; row < c.dh * 3 / 2; ++row)
            for (std::uint32_t x = 0; x < c.dw; ++x)
                worst = std::max(worst, std::abs(int{dst->slice(0)[dst->row_pitch() * row + x]} -
                                                 int{want[static_cast<std::size_t>(row) * c.dw + x]}));
        EXPECT_LE(worst, 1) << c.what;
    }
}

// What the simulated card drew with opaque fills goes through without a look
// at its alpha (a pixel made see-through behind the card's back stays as
// drawn); any other write to the slice brings the look back.
TEST(VideoProcessor, ASourceDrawnOpaqueIsNotCheckedAgain) {
    // The draw functions below hold this device by reference, so it must outlive the cases.
    gpu::Device dev;
    const auto behind_the_back = [](gpu::Texture& t) {   // alpha 0 at (4, 4), not through the device
        // The const slice is taken because the non-const one would itself count as a write and
        // bring the alpha check back. The index is row 4, column 4 at 4 bytes a pixel, then the
        // alpha byte.
        const_cast<std::uint8_t*>(std::as_const(t).slice(0))[4 * t.row_pitch() + 4 * 4 + 3] = 0;
    };
    struct Case {
        const char* what;
        std::function<void(gpu::Texture&)> draw;
        int y44;   // luma at (4, 4): 235 as drawn, 16 when the alpha was looked at
    };
    const Case cases[] = {
        {"opaque fill", [&](gpu::Texture& t) { dev.clear_bgra(t, 0, 0xFFFFFFFF); }, 235},
        {"opaque fill and opaque rectangle",
         [&](gpu::Texture& t) {
             dev.clear_bgra(t, 0, 0xFF000000);
             dev.clear_view(t, 0, 0xFFFFFFFF, {0, 0, 8, 8});
         },
         235},
        {"see-through rectangle",
         [&](gpu::Texture& t) {
             dev.clear_bgra(t, 0, 0xFFFFFFFF);
             // The rectangle doesn't reach (4, 4), yet the check returns there: opaqueness is
             // tracked for the slice as a whole, not per pixel.
             dev.clear_view(t, 0, 0x80FFFFFF, {0, 0, 2, 2});
         },
         16},
        {"written by the program",
         [&](gpu::Texture& t) {
             dev.clear_bgra(t, 0, 0xFFFFFFFF);
             // The byte already was 0xFF. Asking for writable access is what counts, not a changed
             // value.
             t.slice(0)[3] = 0xFF;
         },
         16},
        {"copied from a picture not drawn opaque",
         [&](gpu::Texture& t) {
             auto other = make(8, 8, gpu::Format::bgra8);
             dev.clear_bgra(*other, 0, 0xFFFFFFFF);
             // Takes the opaque mark off the other picture without altering it; the copy must then
             // not leave the target marked opaque from earlier.
             other->slice(0)[0] = 0xFF;
             dev.copy_resource(t, *other);
         },
         16},
    };
    for (const auto& c : cases) {
        auto src = make(8, 8, gpu::Format::bgra8);
        auto dst = make(8, 8, gpu::Format::nv12);
        c.draw(*src);
        // Must come after the drawing, which would otherwise paint over the alpha of 0.
        behind_the_back(*src);
        gpu::VideoProcessor vp;
        ASSERT_EQ(vp.blt(*src, 0, nullptr, *dst, 0), gpu::s_ok) << c.what;
        EXPECT_NEAR(Y(*dst, 4, 4), c.y44, 1) << c.what;
    }
}
