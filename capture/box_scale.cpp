/*
 * Shrinks a picture by averaging boxes of source pixels. The box edges of both axes are worked out
 * once; each target row then adds its source rows into one sum per column and channel, and divides
 * by the box area at the end. This reads the source row by row in memory order.
 */
#include "capture/box_scale.h"

#include <algorithm>

namespace qvcap {
namespace {

// Box edges along one axis: start and end (exclusive) for each target index.
void box_edges(int source, int target, std::vector<int>& start, std::vector<int>& end) {
    start.resize(static_cast<std::size_t>(target));
    end.resize(static_cast<std::size_t>(target));
    for (int i = 0; i < target; ++i) {
        // The 64-bit product keeps i * source from overflowing int. With source 5 and target 2 the
        // boxes are 0 to 2 and 2 to 5, so they meet without gap or overlap.
        auto a = static_cast<int>(static_cast<std::int64_t>(i) * source / target);
        auto b = static_cast<int>(static_cast<std::int64_t>(i + 1) * source / target);
        // When enlarging, both floors can be equal; a + 1 keeps one pixel in the box, so the later
        // division never has a zero divisor. Source 2 and target 4 give pixels 0, 0, 1, 1.
        b = std::min(std::max(a + 1, b), source);
        start[static_cast<std::size_t>(i)] = std::min(a, source - 1);
        end[static_cast<std::size_t>(i)] = b;
    }
}

}  // namespace

void box_downscale_bgra(const std::uint8_t* src, std::size_t src_pitch, int sw, int sh, int tw, int th,
                        std::vector<std::uint8_t>& target) {
    target.clear();
    if (src == nullptr || sw < 1 || sh < 1 || tw < 1 || th < 1 || src_pitch < static_cast<std::size_t>(sw) * 4) return;
    target.resize(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 3);
    std::vector<int> xs, xe, ys, ye;
    box_edges(sw, tw, xs, xe);
    box_edges(sh, th, ys, ye);
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(tw) * 3);
    for (int y = 0; y < th; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        const int y0 = ys[static_cast<std::size_t>(y)], y1 = ye[static_cast<std::size_t>(y)];
        for (int sy = y0; sy < y1; ++sy) {
            const std::uint8_t* row = src + static_cast<std::size_t>(sy) * src_pitch;
            for (int x = 0; x < tw; ++x) {
                std::uint64_t r = 0, g = 0, b = 0;
                for (int sx = xs[static_cast<std::size_t>(x)]; sx < xe[static_cast<std::size_t>(x)]; ++sx) {
                    const std::uint8_t* p = row + static_cast<std::size_t>(sx) * 4;
                    b += p[0];
                    g += p[1];
                    r += p[2];
                }
                std::uint64_t* s = &sums[static_cast<std::size_t>(x) * 3];
                s[0] += r;
                s[1] += g;
                s[2] += b;
            }
        }
        std::uint8_t* out = target.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(tw) * 3;
        for (int x = 0; x < tw; ++x) {
            const std::uint64_t n =
                static_cast<std::uint64_t>(xe[static_cast<std::size_t>(x)] - xs[static_cast<std::size_t>(x)]) *
                static_cast<std::uint64_t>(y1 - y0);
            const std::uint64_t* s = &sums[static_cast<std::size_t>(x) * 3];
            // Adding n / 2 rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2, not
            // 1.
            for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<std::uint8_t>((s[c] + n / 2) / n);
        }
    }
}

}  // namespace qvcap
