/*
 * Encodes raw samples into PNG and JPEG files held in memory, using the row-by-row interfaces of
 * libpng and libjpeg. For PNG, the samples are first packed into bytes, then written row by row
 * through a callback that appends to a string. The JPEG path feeds CMYK rows straight to the
 * compressor and copies its memory buffer out.
 */
#include "tests/picture/support/raw_pictures.h"

#include <png.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>

namespace qvtest {
namespace {

// libpng hands over output in pieces; the string registered with png_set_write_fn collects them in
// order.
void png_append(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

int channels_of(int color_type) {
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
    }
}

// Rows packed at the bit depth, 16-bit samples big-endian.
std::vector<std::uint8_t> packed(int width, int height, int bit_depth, int color_type,
                                 const std::vector<std::uint16_t>& samples) {
    std::vector<std::uint8_t> out;
    const std::size_t count = static_cast<std::size_t>(width) * height * channels_of(color_type);
    // Stops at whichever ends first, the picture or the samples. At 16 bits 0x1234 becomes 0x12,
    // 0x34; at 8 bits only the low byte is kept.
    for (std::size_t i = 0; i < count && i < samples.size(); ++i) {
        if (bit_depth == 16) out.push_back(static_cast<std::uint8_t>(samples[i] >> 8));
        out.push_back(static_cast<std::uint8_t>(samples[i]));
    }
    return out;
}

}  // namespace

std::string png_samples(int width, int height, int bit_depth, int color_type, const std::vector<std::uint16_t>& samples,
                        double gamma) {
    std::vector<std::uint8_t> rows = packed(width, height, bit_depth, color_type, samples);
    // Bytes per row, from the packed data: a 2 x 2 RGB picture at 16 bits packs to 24 bytes, 12 a
    // row. The height must not be 0.
    const std::size_t stride = rows.size() / static_cast<std::size_t>(height);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A libpng error in the calls below jumps back here, so it ends in the same cleanup and empty
    // result as a failed setup.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_append, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bit_depth, color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Has to come before png_write_info, which writes the chunks that precede the pixels.
    if (gamma > 0) png_set_gAMA(png, info, gamma);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rows.data() + static_cast<std::size_t>(y) * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string jpeg_cmyk(int width, int height, const std::vector<std::uint8_t>& cmyk, bool ycck) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    // jpeg_set_defaults picks a file colour space from the input one, so this choice must follow
    // it.
    jpeg_set_colorspace(&c, ycck ? JCS_YCCK : JCS_CMYK);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which also selects the next source row.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(cmyk.data()) + static_cast<std::size_t>(c.next_scanline) * width * 4;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(mem), size);
    // libjpeg allocated this buffer and leaves it to the caller, so it is freed once copied.
    std::free(mem);
    return out;
}

}  // namespace qvtest
