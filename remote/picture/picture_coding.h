#pragma once
// Decoding a chosen picture and coding the prepared JPEG, in memory.
#include <cstdint>
#include <vector>

#include "remote/picture/resample.h"

namespace qvremote {

// Decodes one JPEG (or, when png_allowed, PNG) frame of at most max_w x max_h
// and max_pixels (0: no pixel limit) to BGRA, with transparency flattened
// onto the background colour and every alpha 255. width_out and height_out
// (either may be null) get the frame's size. False, with out empty, otherwise.
bool wic_decode_picture(const std::uint8_t* bytes, std::size_t length, std::uint32_t max_w, std::uint32_t max_h,
                        bool png_allowed, std::uint8_t bg_b, std::uint8_t bg_g, std::uint8_t bg_r, BgraImage& out,
                        std::uint32_t* width_out, std::uint32_t* height_out, std::uint64_t max_pixels);

// A JPEG of the pixels (alpha dropped) at quality 0.0 to 1.0; true when at
// least one byte was produced.
bool wic_encode_jpeg(const std::uint8_t* bgra, int width, int height, float quality, std::vector<std::uint8_t>& out);

}  // namespace qvremote
