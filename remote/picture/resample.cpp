/*
 * Resizes four-byte pixels by giving each target column or row a short list of weighted source
 * samples and summing them. A horizontal pass fills a temporary image and a vertical pass turns
 * that into the target, both using the same weight builder. The weights in a list add up to 1
 * apart from float rounding, so flat areas keep their value. The passes check no bounds
 * themselves; sizes and buffers must be right before they run.
 */
#include "remote/picture/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qvremote {
namespace {

// The taps of one target sample: first source index and normalised weights.
struct Taps {
    int first = 0;
    std::vector<float> w;
};

// n source samples mapped to m target samples, one Taps per target index.
std::vector<Taps> make_taps(int n, int m) {
    std::vector<Taps> all(static_cast<std::size_t>(m));
    // d is the number of source samples per target sample, and e is the tent's reach to either
    // side. Keeping e at 1 or more lets enlarging still blend two neighbours.
    const double d = static_cast<double>(n) / m;
    const double e = std::max(d, 1.0);
    for (int x = 0; x < m; ++x) {
        // Aligns sample centres. For 4 samples to 2, d and e are 2 and target 0 lies at g = 0.5;
        // sources 0, 1 and 2 get 0.75, 0.75 and 0.25, which become about 0.43, 0.43 and 0.14 after
        // division by 1.75.
        const double g = (x + 0.5) * d - 0.5;
        // The bounds leave out samples exactly e away, whose weight would be zero, and stay within
        // 0 to n - 1.
        const int lo = std::max(0, static_cast<int>(std::floor(g - e)) + 1);
        const int hi = std::min(n, static_cast<int>(std::ceil(g + e))) - 1;
        Taps& t = all[static_cast<std::size_t>(x)];
        double sum = 0;
        for (int i = lo; i <= hi; ++i) {
            const double wt = std::max(0.0, 1.0 - std::fabs(i - g) / e);
            t.w.push_back(static_cast<float>(wt));
            sum += wt;
        }
        t.first = lo;
        // If no sample has any weight, the nearest one, clamped to the valid range, is used whole,
        // so the list is never empty.
        if (sum <= 0) {
            t.first = g < 0 ? 0 : g > n - 1 ? n - 1 : static_cast<int>(g + 0.5);
            t.w.assign(1, 1.0f);
            continue;
        }
        // At the borders part of the tent falls outside the source; dividing by the sum keeps edge
        // pixels from turning dark.
        for (float& wt : t.w) wt = static_cast<float>(wt / sum);
    }
    return all;
}

inline std::uint8_t clamp_byte(float v) {
    if (v < 0) return 0;
    if (v > 255) return 255;
    // Adding 0.5 before the cut rounds to nearest: 99.6 becomes 100. The range tests come first so
    // that the value fits a byte.
    return static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
}

// The sides are checked as positive before the casts, and the 64-bit product cannot overflow.
bool size_ok(int w, int h) {
    return w >= 1 && h >= 1 && static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= resample_max_pixels;
}

// The vertical pass over rows of `width` pixels: target row y is the
// weighted sum of source rows, accumulated a whole row at a time.
void resample_vertical(const std::uint8_t* src, int sh, std::uint8_t* dst, int th, int width) {
    const std::vector<Taps> taps = make_taps(sh, th);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    // Sums stay in float until the row is complete, so rounding happens once per pass rather than
    // once per tap.
    std::vector<float> acc(row);
    for (int y = 0; y < th; ++y) {
        const Taps& t = taps[static_cast<std::size_t>(y)];
        // The buffer is reused for each target row and would otherwise still hold the previous
        // sum.
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t k = 0; k < t.w.size(); ++k) {
            const float wt = t.w[k];
            const std::uint8_t* s = src + (static_cast<std::size_t>(t.first) + k) * row;
            for (std::size_t i = 0; i < row; ++i) acc[i] += s[i] * wt;
        }
        std::uint8_t* d = dst + static_cast<std::size_t>(y) * row;
        for (std::size_t i = 0; i < row; ++i) d[i] = clamp_byte(acc[i]);
    }
}

}  // namespace

void resample_horizontal(const std::uint8_t* src, int src_width, std::size_t src_step, std::uint8_t* dst,
                         int dst_width, std::size_t dst_step, int rows, std::size_t src_stride,
                         std::size_t dst_stride) {
    const std::vector<Taps> taps = make_taps(src_width, dst_width);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* s = src + static_cast<std::size_t>(r) * src_stride;
        std::uint8_t* d = dst + static_cast<std::size_t>(r) * dst_stride;
        for (int x = 0; x < dst_width; ++x) {
            const Taps& t = taps[static_cast<std::size_t>(x)];
            float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            // first plus the number of taps never exceeds src_width, so p reads only within its
            // row.
            const std::uint8_t* p = s + static_cast<std::size_t>(t.first) * src_step;
            for (const float wt : t.w) {
                a0 += p[0] * wt;
                a1 += p[1] * wt;
                a2 += p[2] * wt;
                a3 += p[3] * wt;
                p += src_step;
            }
            std::uint8_t* o = d + static_cast<std::size_t>(x) * dst_step;
            o[0] = clamp_byte(a0);
            o[1] = clamp_byte(a1);
            o[2] = clamp_byte(a2);
            o[3] = clamp_byte(a3);
        }
    }
}

bool resize_bgra(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int tw, int th) {
    if (src == nullptr || dst == nullptr || !size_ok(sw, sh) || !size_ok(tw, th)) return false;
    // Equal sizes are copied exactly, without going through the filter.
    if (sw == tw && sh == th) {
        std::memcpy(dst, src, static_cast<std::size_t>(sw) * sh * 4);
        return true;
    }
    // Horizontal first over the full source height, then vertical.
    std::vector<std::uint8_t> tmp(static_cast<std::size_t>(tw) * sh * 4);
    // The temporary image already has the target width but still the source height, hence tw as
    // the row width in the vertical pass.
    resample_horizontal(src, sw, 4, tmp.data(), tw, 4, sh, static_cast<std::size_t>(sw) * 4,
                        static_cast<std::size_t>(tw) * 4);
    resample_vertical(tmp.data(), sh, dst, th, tw);
    return true;
}

bool fit_image_within(const BgraImage& src, int bw, int bh, BgraImage& out) {
    int w = src.width, h = src.height;
    // The resampler trusts width and height for its reads, so the pixel buffer has to match them
    // exactly.
    if (bw < 1 || bh < 1 || w < 1 || h < 1 ||
        src.pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)
        return false;
    // One scale for both sides keeps the shape: 4000 x 3000 in 1920 x 1080 takes the smaller of
    // 0.48 and 0.36 and gives 1440 x 1080. A very thin picture keeps at least one pixel: 10000 x 2
    // scales to a height of 0.384, which is raised to 1.
    if (w > bw || h > bh) {
        const double s = std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
        const int nh = std::min(bh, std::max(1, static_cast<int>(h * s + 0.5)));
        const int nw = std::min(bw, std::max(1, static_cast<int>(w * s + 0.5)));
        w = nw;
        h = nh;
    }
    // out must be a different image from src, because its size and pixels are overwritten before
    // src is read.
    out.width = w;
    out.height = h;
    out.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    return resize_bgra(src.pixels.data(), src.width, src.height, out.pixels.data(), w, h);
}

}  // namespace qvremote
