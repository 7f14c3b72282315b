#pragma once
// Test pictures: PNG files written with libpng, straight RGBA in.
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// A PNG of width x height straight R, G, B, A pixels (8-bit RGBA colour type).
std::string png_rgba(int width, int height, const std::vector<std::uint8_t>& rgba);

// A picture with a transparent left third, a half-transparent white middle
// third and an opaque red right third.
std::vector<std::uint8_t> thirds_rgba(int width, int height);

}  // namespace qvtest
