/*
 * Builds PNG files in memory through libpng's simplified writer, handing them back as byte
 * strings. RGBA pixels go through the general format writer, and the picture with a forged header
 * starts as a real 1 x 1 file whose bytes are then patched. A failed write gives an empty string.
 */
#include "tests/picture/support/png_file.h"

#include <png.h>

#include <cstring>

#include "common/bytes/crc32.h"

namespace qvtest {

std::string png_format(int width, int height, unsigned format, const void* pixels, const void* colormap,
                       int colormap_entries) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width);
    img.height = static_cast<png_uint_32>(height);
    img.format = format;
    img.colormap_entries = static_cast<png_uint_32>(colormap_entries);
    png_alloc_size_t size = 0;
    // The first call only measures; the second fills the buffer and sets size to the bytes
    // written. A row stride of 0 means rows without padding.
    if (!png_image_write_get_memory_size(img, size, 0, pixels, 0, colormap)) return {};
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels, 0, colormap)) return {};
    out.resize(size);
    return out;
}

std::string png_rgba(int width, int height, const std::vector<std::uint8_t>& rgba) {
    return png_format(width, height, PNG_FORMAT_RGBA, rgba.data());
}

std::string png_claiming(std::uint32_t w, std::uint32_t h) {
    std::string png = png_rgba(1, 1, {1, 2, 3, 255});
    // Width and height sit big-endian at bytes 16 and 20, after the 8-byte signature, the chunk
    // length and its type.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
        png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    // The checksum covers the 4 type bytes and 13 header bytes, so it must follow the patching.
    const std::uint32_t crc = qv::crc32_ieee(reinterpret_cast<const std::uint8_t*>(png.data()) + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return png;
}

std::vector<std::uint8_t> thirds_rgba(int width, int height) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
            // At width 10 the thirds are columns 0-2, 3-5 and 6-9. The transparent pixels still
            // carry a colour, which shows if alpha is ignored.
            if (x < width / 3) {
                p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 0;
            } else if (x < 2 * width / 3) {
                p[0] = p[1] = p[2] = 255, p[3] = 128;
            } else {
                p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
            }
        }
    return px;
}

}  // namespace qvtest
