#include "platform/gpu/video_processor.h"

#include <algorithm>
#include <cstring>

namespace qvplat::gpu {

namespace {

inline std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline int y601(int r, int g, int b) { return 16 + ((66 * r + 129 * g + 25 * b + 128) >> 8); }
inline int u601(int r, int g, int b) { return 128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8); }
inline int v601(int r, int g, int b) { return 128 + ((112 * r - 94 * g - 18 * b + 128) >> 8); }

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

std::uint32_t VideoProcessor::blt(const Texture& src, std::uint32_t src_slice, const Rect32* source, Texture& dst,
                                  std::uint32_t dst_slice) {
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

    const std::uint8_t* s = src.slice(src_slice);
    std::uint8_t* d = dst.slice(dst_slice);
    const std::size_t sp = src.row_pitch(), dp = dst.row_pitch();
    std::uint8_t* chroma = d + dp * dd.height;

    // Black everywhere outside the picture (BT.601: Y 16, U/V 128).
    for (std::uint32_t y = 0; y < dd.height; ++y) {
        std::uint8_t* row = d + dp * y;
        if (y < box.top || y >= box.bottom) {
            std::memset(row, 16, dd.width);
        } else {
            std::memset(row, 16, box.left);
            std::memset(row + box.right, 16, dd.width - box.right);
        }
    }
    for (std::uint32_t y = 0; y < dd.height / 2; ++y) {
        std::uint8_t* row = chroma + dp * y;
        if (y < box.top / 2 || y >= box.bottom / 2) {
            std::memset(row, 128, dd.width);
        } else {
            std::memset(row, 128, box.left);
            std::memset(row + box.right, 128, dd.width - box.right);
        }
    }

    // Bilinear sampling at pixel centres, 16.16 fixed point.
    xmap_.resize(bw);
    for (std::uint32_t x = 0; x < bw; ++x) {
        const std::int64_t fx = ((2 * static_cast<std::int64_t>(x) + 1) * iw * 65536) / (2 * bw) - 32768;
        xmap_[x] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(fx, 0, (static_cast<std::int64_t>(iw) - 1) * 65536));
    }
    rows_.resize(static_cast<std::size_t>(bw) * 4 * 2);
    const bool same = bw == iw && bh == ih;
    const unsigned ka = stream_alpha_;
    // The picture's own alpha times the stream alpha, both 0..255.
    auto alpha_of = [ka](unsigned a) { return ka == 255 ? a : (a * ka + 127) / 255; };
    auto scale_row = [&](std::uint32_t y, std::uint8_t* out) {
        if (same) {
            const std::uint8_t* r = s + sp * (in.top + y) + in.left * 4;
            for (std::uint32_t x = 0; x < bw; ++x) {
                const unsigned a = alpha_of(r[4 * x + 3]);
                if (a == 255) {   // opaque: nothing to blend
                    std::memcpy(out + 4 * x, r + 4 * x, 4);
                    continue;
                }
                out[4 * x + 0] = static_cast<std::uint8_t>((r[4 * x + 0] * a + 127) / 255);
                out[4 * x + 1] = static_cast<std::uint8_t>((r[4 * x + 1] * a + 127) / 255);
                out[4 * x + 2] = static_cast<std::uint8_t>((r[4 * x + 2] * a + 127) / 255);
            }
            return;
        }
        std::int64_t fy = ((2 * static_cast<std::int64_t>(y) + 1) * ih * 65536) / (2 * bh) - 32768;
        fy = std::clamp<std::int64_t>(fy, 0, (static_cast<std::int64_t>(ih) - 1) * 65536);
        const std::uint32_t y0 = static_cast<std::uint32_t>(fy >> 16);
        const std::uint32_t y1 = std::min(y0 + 1, ih - 1);
        const unsigned wy = static_cast<unsigned>((fy >> 8) & 0xFF);
        const std::uint8_t* r0 = s + sp * (in.top + y0) + in.left * 4;
        const std::uint8_t* r1 = s + sp * (in.top + y1) + in.left * 4;
        for (std::uint32_t x = 0; x < bw; ++x) {
            const std::uint32_t x0 = xmap_[x] >> 16;
            const std::uint32_t x1 = std::min(x0 + 1, iw - 1);
            const unsigned wx = (xmap_[x] >> 8) & 0xFF;
            unsigned px[4];
            for (int c = 0; c < 4; ++c) {
                const unsigned top = r0[4 * x0 + c] * (256 - wx) + r0[4 * x1 + c] * wx;
                const unsigned bot = r1[4 * x0 + c] * (256 - wx) + r1[4 * x1 + c] * wx;
                px[c] = (top * (256 - wy) + bot * wy + 32768) >> 16;
            }
            const unsigned a = alpha_of(px[3]);
            out[4 * x + 0] = static_cast<std::uint8_t>((px[0] * a + 127) / 255);
            out[4 * x + 1] = static_cast<std::uint8_t>((px[1] * a + 127) / 255);
            out[4 * x + 2] = static_cast<std::uint8_t>((px[2] * a + 127) / 255);
        }
    };

    std::uint8_t* a = rows_.data();
    std::uint8_t* b = rows_.data() + static_cast<std::size_t>(bw) * 4;
    for (std::uint32_t y = 0; y < bh; y += 2) {
        scale_row(y, a);
        scale_row(y + 1, b);
        std::uint8_t* ya = d + dp * (box.top + y) + box.left;
        std::uint8_t* yb = ya + dp;
        std::uint8_t* uv = chroma + dp * ((box.top + y) / 2) + box.left;
        for (std::uint32_t x = 0; x < bw; x += 2) {
            const std::uint8_t* p00 = a + 4 * x;
            const std::uint8_t* p01 = p00 + 4;
            const std::uint8_t* p10 = b + 4 * x;
            const std::uint8_t* p11 = p10 + 4;
            ya[x] = static_cast<std::uint8_t>(y601(p00[2], p00[1], p00[0]));
            ya[x + 1] = static_cast<std::uint8_t>(y601(p01[2], p01[1], p01[0]));
            yb[x] = static_cast<std::uint8_t>(y601(p10[2], p10[1], p10[0]));
            yb[x + 1] = static_cast<std::uint8_t>(y601(p11[2], p11[1], p11[0]));
            const int r = (p00[2] + p01[2] + p10[2] + p11[2] + 2) >> 2;
            const int g = (p00[1] + p01[1] + p10[1] + p11[1] + 2) >> 2;
            const int bl = (p00[0] + p01[0] + p10[0] + p11[0] + 2) >> 2;
            uv[x] = clamp8(u601(r, g, bl));
            uv[x + 1] = clamp8(v601(r, g, bl));
        }
    }
    return s_ok;
}

}  // namespace qvplat::gpu
