#pragma once
// Test pictures: PNG files written with libpng, straight RGBA in.
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// A PNG of width x height straight R, G, B, A pixels (8-bit RGBA colour type).
std::string png_rgba(int width, int height, const std::vector<std::uint8_t>& rgba);

// A PNG in any of libpng's simplified formats (PNG_FORMAT_...): gray,
// gray-alpha, 16-bit linear and colour-mapped ones among them.
std::string png_format(int width, int height, unsigned format, const void* pixels, const void* colormap = nullptr,
                       int colormap_entries = 0);

// A small PNG whose header claims width x height, with the header's
// checksum made to match (the data stays 1 x 1).
std::string png_claiming(std::uint32_t width, std::uint32_t height);

// A picture with a transparent left third, a half-transparent white middle
// third and an opaque red right third.
std::vector<std::uint8_t> thirds_rgba(int width, int height);

}  // namespace qvtest
