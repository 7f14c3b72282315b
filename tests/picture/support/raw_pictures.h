#pragma once
// Test pictures written with the codecs' full writers, for the kinds the
// simplified ones do not make: PNGs of any bit depth with or without a gamma
// chunk, and CMYK JPEGs.
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// A PNG of one colour type (PNG_COLOR_TYPE_...) at 8 or 16 bits per sample,
// the samples row by row as given; a gAMA chunk only when gamma > 0.
std::string png_samples(int width, int height, int bit_depth, int color_type, const std::vector<std::uint16_t>& samples,
                        double gamma = 0);

// A JPEG of C, M, Y, K samples stored as the file holds them, in the CMYK or
// the YCCK colour space, with the Adobe marker libjpeg writes for both.
std::string jpeg_cmyk(int width, int height, const std::vector<std::uint8_t>& cmyk, bool ycck);

}  // namespace qvtest
