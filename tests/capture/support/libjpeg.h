#pragma once
// libjpeg-turbo, for the tests only: decoding what our encoder wrote, and
// encoding the same picture for comparison.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

struct DecodedJpeg {
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // packed R, G, B
};

// Chroma is upsampled by plain replication.
DecodedJpeg libjpeg_decode(const std::vector<std::uint8_t>& file);

// The quantised DCT coefficients as a file stores them: per component its
// blocks row by row, each 64 values in natural (row-major) order.
struct JpegCoefficients {
    bool ok = false;
    std::string error;
    struct Component {
        int blocks_wide = 0;
        int blocks_high = 0;
        std::vector<std::array<int, 64>> blocks;
    };
    std::vector<Component> components;
};
JpegCoefficients libjpeg_coefficients(const std::vector<std::uint8_t>& file);

// Baseline, 4:2:0, standard Huffman tables, JFIF.
std::vector<std::uint8_t> libjpeg_encode(const std::uint8_t* rgb, int width, int height, int quality);

// The same encoder without the copy into a vector (the JPEG benchmark times
// it), from packed R, G, B or from B8G8R8A8.
enum class LibjpegInput { rgb, bgra };
struct FreeBytes {
    void operator()(unsigned char* p) const { std::free(p); }
};
struct LibjpegFile {
    std::unique_ptr<unsigned char, FreeBytes> data;
    unsigned long size = 0;
};
LibjpegFile libjpeg_encode_pixels(const std::uint8_t* pixels, int width, int height, int quality,
                                  LibjpegInput input);

}  // namespace qvtest
