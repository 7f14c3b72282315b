#pragma once
// The small image toolkit of the waiting-screen picture: a separable
// resampler with a tent filter as wide as the reduction ratio (linear
// interpolation when enlarging), and a fit-within-a-box step that never
// enlarges. Pixels are four bytes B, G, R, A, rows top-down, no padding.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvremote {

struct BgraImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4
};

// Largest source or target the resampler takes, in pixels.
inline constexpr std::uint64_t resample_max_pixels = 0x4000000;

// One horizontal pass: every source row gives one target row. Steps and
// strides are in bytes.
void resample_horizontal(const std::uint8_t* src, int src_width, std::size_t src_step, std::uint8_t* dst,
                         int dst_width, std::size_t dst_step, int rows, std::size_t src_stride,
                         std::size_t dst_stride);

// Resizes src (sw x sh) into dst (tw x th x 4 bytes, sized by the caller).
bool resize_bgra(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int tw, int th);

// src fitted within bw x bh (never enlarged) into out.
bool fit_image_within(const BgraImage& src, int bw, int bh, BgraImage& out);

}  // namespace qvremote
