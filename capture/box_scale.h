#pragma once
// Box-filter reduction of B8G8R8A8 pixels to packed RGB.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvcap {

// Fills target with target_w x target_h pixels of R, G, B: each the rounded
// mean of the source pixels in its box (columns floor(x*sw/tw) up to
// max(that + 1, floor((x+1)*sw/tw)), rows alike); alpha is ignored.
// src_pitch is the byte distance between source rows. Target is left empty
// when a size is below 1, src is null or src_pitch < source_w * 4.
void box_downscale_bgra(const std::uint8_t* src, std::size_t src_pitch, int source_w, int source_h, int target_w,
                        int target_h, std::vector<std::uint8_t>& target);

}  // namespace qvcap
