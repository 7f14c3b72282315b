#pragma once
// The video processor stand-in: takes a BGRA picture (or a rectangle of it),
// scales it into the NV12 target with its aspect kept (black bars), puts it
// over black by its alpha (times the stream alpha when one is set), and
// converts to BT.601 limited-range NV12 with chroma averaged over 2x2 pixels.
#include <cstdint>
#include <vector>

#include "platform/gpu/texture.h"

namespace qvplat::gpu {

// BT.601 limited range, rounded: the values a test computes outside.
void bgra_to_yuv601(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v);

class VideoProcessor {
public:
    // Converts `src` slice (the whole picture, or `source` inside it) into
    // `dst` slice. e_invalidarg for wrong formats, slices or rectangles.
    std::uint32_t blt(const Texture& src, std::uint32_t src_slice, const Rect32* source, Texture& dst,
                      std::uint32_t dst_slice);

    // Stream alpha for the following blits: the whole picture is faded over
    // the black background by `alpha` (clamped to 0..1) while `enable` is set.
    void set_stream_alpha(bool enable, float alpha);

    // Where the picture lands inside the target (even-aligned, centred).
    static Rect32 letterbox(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h);

    // Makes (and touches) the scratch picture for targets up to this size,
    // so the first scaled or faded frame does not pay for it.
    void reserve(std::uint32_t width, std::uint32_t height);

private:
    void scale(const std::uint8_t* s, std::size_t sp, std::uint32_t iw, std::uint32_t ih, std::uint8_t* p,
               std::uint32_t bw, std::uint32_t bh);

    std::vector<std::uint8_t> scratch_;   // the scaled or blended BGRA picture
    std::vector<std::uint8_t> across_;    // two source rows scaled across
    std::vector<std::uint32_t> x0_;       // left source column per target column
    std::vector<std::uint16_t> wx_;       // weight of the right one, 0..255
    std::vector<std::uint16_t> wpair_;    // per target column: 256 - wx four times, then wx four times
    std::uint32_t cols_for_ = 0;          // the source width the columns were made for
    unsigned stream_alpha_ = 255;         // 0..255, 255 = not faded
};

}  // namespace qvplat::gpu
