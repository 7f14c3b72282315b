#pragma once
// A 32-bit top-down BMP (BITMAPFILEHEADER + BITMAPINFOHEADER, no palette,
// BI_RGB): the layout a DIB section saved as it is gives.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace qvplat::draw {

// The 54 header bytes for width x height pixels, rows top-down (a negative
// height in the header).
std::vector<std::uint8_t> bmp_header_top_down(int width, int height);
// Writes header and pixels (BGRA, width * height * 4 bytes). False when the
// file cannot be opened (nothing is then made) or written.
bool write_bmp_top_down(const std::filesystem::path& path, int width, int height, const std::uint8_t* bgra);

}  // namespace qvplat::draw
