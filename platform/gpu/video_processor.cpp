#include "platform/gpu/video_processor.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <emmintrin.h>
#include <immintrin.h>
#include <smmintrin.h>

#include <algorithm>
#include <cstring>

#include "platform/system/standin_cpu.h"

// The conversion runs on libyuv's row functions (SIMD where the CPU has it):
// a picture that needs neither scaling nor blending goes straight from the
// source into the target with no copy in between; otherwise it is scaled or
// copied once into a scratch picture, faded and blended over black there,
// then converted. libyuv's "ARGB" is B, G, R, A in memory: our BGRA.

namespace qvplat::gpu {

namespace {

inline std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline int y601(int r, int g, int b) { return 16 + ((66 * r + 129 * g + 25 * b + 128) >> 8); }
inline int u601(int r, int g, int b) { return 128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8); }
inline int v601(int r, int g, int b) { return 128 + ((112 * r - 94 * g - 18 * b + 128) >> 8); }

// Whether every pixel of the rectangle has alpha 255; stops at the first
// row that does not. Four pixels at a time are ANDed together.
bool opaque(const std::uint8_t* s, std::size_t pitch, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = s + pitch * y;
        __m128i all4 = _mm_set1_epi32(-1);
        std::uint32_t x = 0;
        for (; x + 4 <= w; x += 4)
            all4 = _mm_and_si128(all4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * static_cast<std::size_t>(x))));
        std::uint32_t all = 0xFFFFFFFFu;
        for (; x < w; ++x) {
            std::uint32_t px;
            std::memcpy(&px, row + 4 * static_cast<std::size_t>(x), 4);
            all &= px;
        }
        all4 = _mm_and_si128(all4, _mm_srli_si128(all4, 8));
        all4 = _mm_and_si128(all4, _mm_srli_si128(all4, 4));
        all &= static_cast<std::uint32_t>(_mm_cvtsi128_si32(all4));
        if ((all >> 24) != 0xFF) return false;
    }
    return true;
}

// Rows checked and converted together: a band stays in the cache between
// the check and the conversion, so the source is read from memory once.
constexpr std::uint32_t band_rows = 16;

// Black (Y 16, U/V 128) around the picture's box.
void paint_bars(std::uint8_t* d, std::size_t dp, std::uint32_t dw, std::uint32_t dh, const Rect32& box) {
    std::uint8_t* chroma = d + dp * dh;
    for (std::uint32_t y = 0; y < dh; ++y) {
        std::uint8_t* row = d + dp * y;
        if (y < box.top || y >= box.bottom) {
            std::memset(row, 16, dw);
        } else {
            std::memset(row, 16, box.left);
            std::memset(row + box.right, 16, dw - box.right);
        }
    }
    for (std::uint32_t y = 0; y < dh / 2; ++y) {
        std::uint8_t* row = chroma + dp * y;
        if (y < box.top / 2 || y >= box.bottom / 2) {
            std::memset(row, 128, dw);
        } else {
            std::memset(row, 128, box.left);
            std::memset(row + box.right, 128, dw - box.right);
        }
    }
}

// One source row scaled across: each target pixel from its two source
// neighbours with an 8-bit weight, rounded (libyuv's column filter loses up
// to 2 code values at full white, so this one is ours).
__attribute__((target("sse4.1"))) void scale_cols(std::uint8_t* out, const std::uint8_t* row,
                                                 const std::uint32_t* x0, const std::uint16_t* wx, std::uint32_t n,
                                                 std::uint32_t last) {
    const __m128i round = _mm_set1_epi16(128);
    for (std::uint32_t x = 0; x < n; ++x) {
        const std::uint32_t a = x0[x];
        std::uint64_t two;
        if (a < last) {
            std::memcpy(&two, row + 4 * a, 8);
        } else {   // the right edge: the last pixel twice
            std::uint32_t one;
            std::memcpy(&one, row + 4 * a, 4);
            two = one | (static_cast<std::uint64_t>(one) << 32);
        }
        const __m128i px = _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(two)));
        const __m128i w = _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<short>(256 - wx[x])),
                                             _mm_set1_epi16(static_cast<short>(wx[x])));
        const __m128i prod = _mm_mullo_epi16(px, w);
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(prod, _mm_srli_si128(prod, 8)), round);
        const __m128i v = _mm_packus_epi16(_mm_srli_epi16(sum, 8), _mm_setzero_si128());
        const std::uint32_t o = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
        std::memcpy(out + 4 * x, &o, 4);
    }
}

// The same as scale_cols, four target pixels at a time, for the columns
// whose two source pixels both lie inside the row; returns how many target
// pixels it made (the rest go to scale_cols).
__attribute__((target("avx2"))) std::uint32_t scale_cols4(std::uint8_t* out, const std::uint8_t* row,
                                                          const std::uint32_t* x0, const std::uint16_t* wpair,
                                                          std::uint32_t n, std::uint32_t last) {
    const __m256i round = _mm256_set1_epi16(128);
    const __m256i order = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
    std::uint32_t x = 0;
    for (; x + 4 <= n && x0[x + 3] < last; x += 4) {
        // Each pair of source pixels is loaded into a register of its own and
        // joined there (through memory the joined load would wait for both).
        const __m128i t0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4 * static_cast<std::size_t>(x0[x])));
        const __m128i t1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4 * static_cast<std::size_t>(x0[x + 1])));
        const __m128i t2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4 * static_cast<std::size_t>(x0[x + 2])));
        const __m128i t3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4 * static_cast<std::size_t>(x0[x + 3])));
        const __m256i* w = reinterpret_cast<const __m256i*>(wpair + 8 * static_cast<std::size_t>(x));
        // Lane 0 holds target pixels x and x + 2, lane 1 x + 1 and x + 3.
        const __m256i p01 = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(t0, t1)), _mm256_loadu_si256(w));
        const __m256i p23 = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(t2, t3)), _mm256_loadu_si256(w + 1));
        const __m256i v01 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(p01, _mm256_srli_si256(p01, 8)), round), 8);
        const __m256i v23 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(p23, _mm256_srli_si256(p23, 8)), round), 8);
        const __m256i four = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(v01, v23), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * static_cast<std::size_t>(x)), _mm256_castsi256_si128(four));
    }
    return x;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// c * a / 255 rounded as (c * a + 127) / 255, for x = c * a + 127 below 65536.
inline unsigned div255(unsigned x) { return (x + 1 + (x >> 8)) >> 8; }

// Puts every pixel over black by its alpha times the stream alpha `ka`, in
// place. libyuv's own attenuation rounds differently (white at alpha 255
// comes out darker), so this stays a plain loop the compiler vectorises.
void over_black(std::uint8_t* p, std::size_t pitch, std::uint32_t w, std::uint32_t h, unsigned ka) {
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = p + pitch * y;
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* px = row + 4 * x;
            const unsigned a = ka == 255 ? px[3] : div255(px[3] * ka + 127);
            px[0] = static_cast<std::uint8_t>(div255(px[0] * a + 127));
            px[1] = static_cast<std::uint8_t>(div255(px[1] * a + 127));
            px[2] = static_cast<std::uint8_t>(div255(px[2] * a + 127));
        }
    }
}

}  // namespace

void bgra_to_yuv601(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t& y, std::uint8_t& u,
                    std::uint8_t& v) {
    y = clamp8(y601(r, g, b));
    u = clamp8(u601(r, g, b));
    v = clamp8(v601(r, g, b));
}

void VideoProcessor::set_stream_alpha(bool enable, float alpha) {
    if (!enable || !(alpha < 1.0f)) {   // NaN and 1 or more: not faded
        stream_alpha_ = 255;
        return;
    }
    stream_alpha_ = alpha > 0.0f ? static_cast<unsigned>(alpha * 255.0f + 0.5f) : 0u;
}

Rect32 VideoProcessor::letterbox(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
    if (sw == 0 || sh == 0) return {0, 0, 0, 0};
    std::uint64_t w = dw, h = dh;
    if (static_cast<std::uint64_t>(sw) * dh > static_cast<std::uint64_t>(dw) * sh)
        h = (static_cast<std::uint64_t>(sh) * dw + sw / 2) / sw;   // bars above and below
    else
        w = (static_cast<std::uint64_t>(sw) * dh + sh / 2) / sh;   // bars left and right
    w = std::max<std::uint64_t>(2, w & ~1ull);
    h = std::max<std::uint64_t>(2, h & ~1ull);
    const auto left = static_cast<std::uint32_t>(((dw - w) / 2) & ~1ull);
    const auto top = static_cast<std::uint32_t>(((dh - h) / 2) & ~1ull);
    return {left, top, left + static_cast<std::uint32_t>(w), top + static_cast<std::uint32_t>(h)};
}

void VideoProcessor::reserve(std::uint32_t width, std::uint32_t height) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    if (scratch_.size() < bytes) {
        scratch_.resize(bytes);
        // Touch every page now, not on the first frame that needs them.
        std::memset(scratch_.data(), 0, scratch_.size());
    }
}

// Bilinear at pixel centres: each source row is scaled across once (kept
// while neighbouring target rows use it), then two of them are blended with
// libyuv's row interpolation.
void VideoProcessor::scale(const std::uint8_t* s, std::size_t sp, std::uint32_t iw, std::uint32_t ih, std::uint8_t* p,
                           std::uint32_t bw, std::uint32_t bh) {
    auto centre = [](std::uint32_t i, std::uint32_t in, std::uint32_t out) {
        const std::int64_t f = ((2 * static_cast<std::int64_t>(i) + 1) * in * 65536) / (2 * out) - 32768;
        return std::clamp<std::int64_t>(f, 0, (static_cast<std::int64_t>(in) - 1) * 65536);
    };
    if (x0_.size() != bw || cols_for_ != iw) {
        x0_.resize(bw);
        wx_.resize(bw);
        wpair_.resize(static_cast<std::size_t>(bw) * 8);
        for (std::uint32_t x = 0; x < bw; ++x) {
            const std::int64_t f = centre(x, iw, bw);
            x0_[x] = static_cast<std::uint32_t>(f >> 16);
            wx_[x] = static_cast<std::uint16_t>((f >> 8) & 0xFF);
            for (int k = 0; k < 4; ++k) {
                wpair_[8 * static_cast<std::size_t>(x) + k] = static_cast<std::uint16_t>(256 - wx_[x]);
                wpair_[8 * static_cast<std::size_t>(x) + 4 + k] = wx_[x];
            }
        }
        cols_for_ = iw;
    }
    const std::size_t row = static_cast<std::size_t>(bw) * 4;
    if (across_.size() < 2 * row) across_.resize(2 * row);
    std::int64_t held[2] = {-1, -1};   // the source row each buffer holds
    auto across = [&](std::uint32_t sy) -> const std::uint8_t* {
        for (int k = 0; k < 2; ++k)
            if (held[k] == sy) return across_.data() + row * static_cast<std::size_t>(k);
        // Replace the buffer holding the older row.
        const int k = held[0] < held[1] ? 0 : 1;
        std::uint8_t* out = across_.data() + row * static_cast<std::size_t>(k);
        const std::uint32_t done = has_avx2() ? scale_cols4(out, s + sp * sy, x0_.data(), wpair_.data(), bw, iw - 1) : 0;
        scale_cols(out + 4 * static_cast<std::size_t>(done), s + sp * sy, x0_.data() + done, wx_.data() + done, bw - done,
                   iw - 1);
        held[k] = sy;
        return across_.data() + row * static_cast<std::size_t>(k);
    };
    for (std::uint32_t y = 0; y < bh; ++y) {
        const std::int64_t fy = centre(y, ih, bh);
        const std::uint32_t y0 = static_cast<std::uint32_t>(fy >> 16), y1 = std::min(y0 + 1, ih - 1);
        const int wy = static_cast<int>((fy >> 8) & 0xFF);
        const std::uint8_t* a = across(y0);
        const std::uint8_t* b = wy != 0 ? across(y1) : a;
        libyuv::ARGBInterpolate(a, 0, b, 0, p + row * y, 0, static_cast<int>(bw), 1, wy);
    }
}

std::uint32_t VideoProcessor::blt(const Texture& src, std::uint32_t src_slice, const Rect32* source, Texture& dst,
                                  std::uint32_t dst_slice) {
    const StandInWork on_card(StandIn::gpu);
    const auto& sd = src.desc();
    const auto& dd = dst.desc();
    if (sd.format != Format::bgra8 || dd.format != Format::nv12 || src_slice >= sd.array_size ||
        dst_slice >= dd.array_size)
        return e_invalidarg;
    Rect32 in = source ? *source : Rect32{0, 0, sd.width, sd.height};
    if (in.left >= in.right || in.top >= in.bottom || in.right > sd.width || in.bottom > sd.height)
        return e_invalidarg;
    const std::uint32_t iw = in.right - in.left, ih = in.bottom - in.top;
    const Rect32 box = letterbox(iw, ih, dd.width, dd.height);
    const std::uint32_t bw = box.right - box.left, bh = box.bottom - box.top;

    const std::size_t sp = src.row_pitch(), dp = dst.row_pitch();
    const std::uint8_t* s = src.slice(src_slice) + sp * in.top + static_cast<std::size_t>(in.left) * 4;
    std::uint8_t* d = dst.slice(dst_slice);
    paint_bars(d, dp, dd.width, dd.height, box);
    std::uint8_t* y_out = d + dp * box.top + box.left;
    std::uint8_t* uv_out = d + dp * dd.height + dp * (box.top / 2) + box.left;
    const int idp = static_cast<int>(dp);

    const bool same = bw == iw && bh == ih;
    const unsigned ka = stream_alpha_;
    const bool drawn_opaque = src.drawn_opaque(src_slice);
    if (same && ka == 255) {
        // Converted band by band while every band is opaque; the first band
        // with alpha below 255 sends the whole picture the blended way. What
        // the card drew opaque needs no look.
        std::uint32_t y = 0;
        for (; y < bh; y += band_rows) {
            const std::uint32_t rows = std::min(band_rows, bh - y);
            if (!drawn_opaque && !opaque(s + sp * y, sp, iw, rows)) break;
            libyuv::ARGBToNV12(s + sp * y, static_cast<int>(sp), y_out + dp * y, idp, uv_out + dp * (y / 2), idp,
                               static_cast<int>(bw), static_cast<int>(rows));
        }
        if (y >= bh) return s_ok;
    }

    // Scaled (bilinear at pixel centres) or copied into the scratch picture.
    reserve(bw, bh);
    std::uint8_t* p = scratch_.data();
    const int pp = static_cast<int>(bw * 4);
    const int w = static_cast<int>(bw), h = static_cast<int>(bh);
    if (same)
        libyuv::ARGBCopy(s, static_cast<int>(sp), p, pp, w, h);
    else
        scale(s, sp, iw, ih, p, bw, bh);
    if (ka != 255 || (!drawn_opaque && !opaque(p, static_cast<std::size_t>(pp), bw, bh))) over_black(p, static_cast<std::size_t>(pp), bw, bh, ka);
    libyuv::ARGBToNV12(p, pp, y_out, idp, uv_out, idp, w, h);
    return s_ok;
}

}  // namespace qvplat::gpu
