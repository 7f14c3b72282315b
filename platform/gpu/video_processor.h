#pragma once
// The video processor stand-in: takes a BGRA picture (or a rectangle of it),
// scales it into the NV12 target with its aspect kept (black bars), puts it
// over black by its alpha (times the stream alpha when one is set), and
// converts to BT.601 limited-range NV12 with chroma averaged over 2x2 pixels.
#include <cstdint>
#include <vector>

#include "platform/gpu/texture.h"

namespace qvplat::gpu {

struct Rect32 {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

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

private:
    std::vector<std::uint8_t> rows_;     // two scaled BGRA rows, alpha applied
    std::vector<std::uint32_t> xmap_;    // source x (16.16) per target column
    unsigned stream_alpha_ = 255;        // 0..255, 255 = not faded
};

}  // namespace qvplat::gpu
