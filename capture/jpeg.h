#pragma once
// A small baseline JPEG encoder: sequential DCT, Huffman coding with the
// standard tables, 8-bit samples, 4:2:0 chroma, JFIF file. Fixed, simple
// choices; fast enough for whole screens: fixed-point colour conversion, a
// separable fast DCT with quantisation folded into one multiply, and a 64-bit
// bit buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvcap {

inline constexpr int jpeg_max_side = 8192;

// Encodes packed RGB (3 bytes per pixel, rows top to bottom, each row exactly
// width * 3 bytes) into one complete JFIF file in out. quality is clamped to
// at least 1; above 100 every quantiser is 1. False, with out empty, when rgb
// is null or a side is below 1 or above 8192.
bool jpeg_encode(const std::uint8_t* rgb, int width, int height, int quality, std::vector<std::uint8_t>& out);

// The same file from B8G8R8A8 rows (alpha ignored) pitch bytes apart; also
// false when pitch is below width * 4.
bool jpeg_encode_bgra(const std::uint8_t* bgra, std::size_t pitch, int width, int height, int quality,
                      std::vector<std::uint8_t>& out);

// The luminance (0) or chrominance (1) quantisation table for a quality, in
// zig-zag order, as it is written into the file.
void jpeg_quant_table(int table, int quality, std::uint8_t out[64]);

}  // namespace qvcap
