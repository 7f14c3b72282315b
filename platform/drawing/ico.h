#pragma once
// Reading one picture out of an .ico file: bounds-checked, for files that may
// come from anywhere. Entries of 32-bit BI_RGB DIBs and of PNG are read;
// anything else (palettes, 24-bit with a mask only, compressed DIBs) gives
// none rather than a wrong picture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qvplat::draw {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;   // straight alpha, rows top-down
};

// The entry of exactly size x size pixels.
std::optional<Image> read_ico(std::string_view bytes, int size);
// The same from a file (at most 1 MiB is read).
std::optional<Image> load_ico_file(const std::filesystem::path& path, int size);
// A PNG held in memory.
std::optional<Image> decode_png(std::string_view bytes);

}  // namespace qvplat::draw
