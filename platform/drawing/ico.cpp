/*
 * Picks one square picture out of the bytes of an icon and hands it back as straight-alpha
 * 0xAARRGGBB pixels, top row first. load_ico_file supplies the bytes, read_ico finds the directory
 * entry of the wanted size, and the entry's data goes to decode_png or read_dib by its first eight
 * bytes. Lengths are checked before the bytes behind them are read, and a failed check ends in an
 * empty optional.
 */
#include "platform/drawing/ico.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace qvplat::draw {

namespace {

// Little-endian: 28 00 00 00 (hex) gives 40. There is no bounds check here, so callers must know
// that at + bytes lies inside the view.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

struct PngSource {
    std::string_view bytes;
    std::size_t pos = 0;
};

cairo_status_t png_read(void* closure, unsigned char* data, unsigned int length) {
    auto* src = static_cast<PngSource*>(closure);
    // pos never passes the end, so the subtraction cannot wrap. Cairo needs exactly `length`
    // bytes, hence too few left is an error, not a short read.
    if (src->bytes.size() - src->pos < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, src->bytes.data() + src->pos, length);
    src->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

// The height field counts the colour rows and the mask rows after them, so a 16-pixel picture must
// say 32. The mask itself is not read; transparency comes from the pixels' alpha bytes.
std::optional<Image> read_dib(std::string_view d, int size) {
    if (d.size() < 40) return std::nullopt;
    const std::uint32_t header = le(d, 0, 4);
    const auto w = static_cast<std::int32_t>(le(d, 4, 4));
    const auto h = static_cast<std::int32_t>(le(d, 8, 4));
    const std::uint32_t bpp = le(d, 14, 2);
    const std::uint32_t compression = le(d, 16, 4);
    if (header < 40 || header > d.size() || w != size || h != 2 * size || bpp != 32 || compression != 0)
        return std::nullopt;
    const std::size_t need = static_cast<std::size_t>(size) * size * 4;
    // The header was found to fit above, so this cannot wrap. Size 16 needs 16 * 16 * 4 = 1024
    // bytes after it.
    if (d.size() - header < need) return std::nullopt;
    Image img;
    img.width = img.height = size;
    img.argb.resize(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y)   // rows bottom-up in the file
        for (int x = 0; x < size; ++x)
            img.argb[static_cast<std::size_t>(size - 1 - y) * size + x] =
                le(d, header + (static_cast<std::size_t>(y) * size + x) * 4, 4);
    return img;
}

}  // namespace

std::optional<Image> decode_png(std::string_view bytes) {
    PngSource src{bytes};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(png_read, &src);
    std::optional<Image> out;
    // A failed load still yields a surface, one with an error status, so it is tested by status
    // and destroyed below in either case.
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32) {
        Image img;
        img.width = cairo_image_surface_get_width(s);
        img.height = cairo_image_surface_get_height(s);
        const unsigned char* d = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        img.argb.resize(static_cast<std::size_t>(img.width) * img.height);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                std::uint32_t v;
                std::memcpy(&v, d + y * stride + x * 4, 4);
                const std::uint32_t a = v >> 24;
                std::uint32_t o = a << 24;
                // Cairo stores colour multiplied by alpha; this divides it out again, rounded.
                // With a = 128 a stored 64 gives (64 * 255 + 64) / 128 = 128. A clear pixel stays
                // 0, which also avoids dividing by zero.
                if (a != 0)
                    for (int k = 0; k < 3; ++k)
                        o |= std::min<std::uint32_t>(255, (((v >> (8 * k)) & 255) * 255 + a / 2) / a) << (8 * k);
                img.argb[static_cast<std::size_t>(y) * img.width + x] = o;
            }
        out = std::move(img);
    }
    cairo_surface_destroy(s);
    return out;
}

std::optional<Image> read_ico(std::string_view b, int size) {
    if (size <= 0 || size > 256 || b.size() < 6 || le(b, 0, 2) != 0 || le(b, 2, 2) != 1) return std::nullopt;
    const std::uint32_t count = le(b, 4, 2);
    // The directory must be complete before an entry is read: three entries need 6 + 48 = 54
    // bytes.
    if (b.size() < 6 + 16 * static_cast<std::size_t>(count)) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = 6 + 16 * static_cast<std::size_t>(i);
        // The size fields are one byte wide, so 256 is written as 0.
        const int w = static_cast<unsigned char>(b[e]) == 0 ? 256 : static_cast<unsigned char>(b[e]);
        const int h = static_cast<unsigned char>(b[e + 1]) == 0 ? 256 : static_cast<unsigned char>(b[e + 1]);
        // The first entry of the right size decides; if its data is bad, later entries are not
        // tried.
        if (w != size || h != size) continue;
        const std::uint32_t length = le(b, e + 8, 4);
        const std::uint32_t offset = le(b, e + 12, 4);
        if (offset > b.size() || length > b.size() - offset) return std::nullopt;
        const std::string_view data = b.substr(offset, length);
        if (data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
            auto img = decode_png(data);
            // The PNG carries its own dimensions, which may disagree with the directory entry.
            if (img && img->width == size && img->height == size) return img;
            return std::nullopt;
        }
        return read_dib(data, size);
    }
    return std::nullopt;
}

std::optional<Image> load_ico_file(const std::filesystem::path& path, int size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(1 << 20, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer ends the read early; gcount tells how much is real.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return read_ico(bytes, size);
}

}  // namespace qvplat::draw
