/*
 * Turns a file path or a block of bytes into a finished JPEG with its thumbnail. The file entry
 * point checks the path and its attributes, reads the bytes under a size cap and hands them to the
 * byte entry point. That one reads the dimensions from the header before paying for a full decode,
 * then fits, encodes and shrinks once more for the thumbnail. A failing step leaves a result that
 * is empty but for one reason word, so a caller never gets a half-built picture.
 */
#include "remote/picture/picture_import.h"

#include "common/files/file_read.h"
#include "common/text/text.h"
#include "platform/files/files.h"
#include "remote/picture/picture_coding.h"

namespace qvremote {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint32_t be16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }

// The word is copied before out is reset, so it may point into out itself. The false result lets
// callers fail and return in one statement.
bool fail(PreparedPicture& out, const char* word) {
    const std::string w = word;
    out = PreparedPicture{};
    out.error = w;
    return false;
}

// A local absolute path: one leading '/', never the "//host" form of a
// network path, and no ".." step.
bool local_path_shape(const std::string& path) {
    // Length is counted in UTF-16 units, not bytes. Testing it first also guarantees that path[0]
    // and path[1] exist.
    const std::size_t units = qv::to_utf16(path).size();
    if (units < 4 || units > 520 || path[0] != '/' || path[1] == '/') return false;
    // "/a/../b" and "/a/.." are refused, while "/a/..b" passes because it is an ordinary name.
    return path.find("/../") == std::string::npos && !path.ends_with("/..");
}

}  // namespace

bool probe_picture_size(const std::uint8_t* b, std::size_t n, int& kind, std::uint32_t& width,
                        std::uint32_t& height) {
    static const std::uint8_t png_sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (b == nullptr) return false;
    if (n >= 8 && std::equal(png_sig, png_sig + 8, b)) {
        kind = 1;
        // IHDR has to be the first chunk: 8 signature bytes, 4 length bytes, then the type at 12.
        // That puts the width at 16 and the height at 20, so 24 bytes are needed.
        if (n <= 23 || b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return false;
        width = be32(b + 16);
        height = be32(b + 20);
        return true;
    }
    if (n <= 3 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return false;
    kind = 0;
    // Starts after the start-of-image marker. p never passes n, which keeps the unsigned n - p
    // from wrapping.
    std::size_t p = 2;
    while (n - p >= 4) {
        if (b[p] != 0xFF) return false;
        const std::uint8_t m = b[p + 1];
        // These markers stand alone without a length field, so only their two bytes are skipped.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            p += 2;
            continue;
        }
        // The image end or the scan data came before a frame header, so there is no size to
        // report.
        if (m == 0xD9 || m == 0xDA) return false;
        // Fill bytes may precede a marker; moving one byte lets the last 0xFF serve as its prefix.
        if (m == 0xFF) {
            p += 1;
            continue;
        }
        const std::uint32_t len = be16(b + p + 2);
        if (len < 2) return false;
        // Frame headers hold the size; C4, C8 and CC share the range but are not frame headers.
        // After marker, length and one precision byte come the height at p + 5 and the width at p
        // + 7, nine bytes in all.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (len < 8 || n - p < 9) return false;
            height = be16(b + p + 5);
            width = be16(b + p + 7);
            return true;
        }
        // The length counts its own two bytes but not the marker: a length of 16 moves p by 18.
        p += 2 + len;
        if (p > n) return false;
    }
    return false;
}

std::string picture_display_name(std::string_view path) {
    const std::size_t cut = path.find_last_of("\\/");
    const std::u16string units = qv::to_utf16(cut == std::string_view::npos ? path : path.substr(cut + 1));
    std::string name;
    // One UTF-16 unit gives one output character, so a character stored as a surrogate pair
    // becomes two underscores.
    for (const char16_t u : units) {
        if (name.size() == 60) break;
        const bool plain = u >= 0x20 && u <= 0x7E && u != '"' && u != '<' && u != '>' && u != '\\';
        name += plain ? static_cast<char>(u) : '_';
    }
    return name.empty() ? "picture" : name;
}

bool import_picture_bytes(std::string_view bytes, PreparedPicture& out) {
    out = PreparedPicture{};
    if (bytes.size() <= 7) return fail(out, "not-image");
    if (bytes.size() > brb_file_max) return fail(out, "too-big");
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int kind = 0;
    std::uint32_t w = 0, h = 0;
    if (!probe_picture_size(b, bytes.size(), kind, w, h)) return fail(out, "not-image");
    // Both limits matter: 8192 x 8192 passes the side test but has 67108864 pixels and is refused.
    // The 64-bit product cannot overflow here.
    if (w < 1 || h < 1 || w > brb_probe_side_max || h > brb_probe_side_max ||
        static_cast<std::uint64_t>(w) * h > brb_probe_pixels_max)
        return fail(out, "too-many-pixels");
    BgraImage decoded;
    if (!wic_decode_picture(b, bytes.size(), brb_probe_side_max, brb_probe_side_max, true, 43, 32, 22, decoded,
                            nullptr, nullptr, brb_probe_pixels_max))
        return fail(out, "decode");
    BgraImage fitted;
    if (!fit_image_within(decoded, brb_fit_w, brb_fit_h, fitted)) return fail(out, "decode");
    // Releases the full-size pixels, up to 64 million bytes, before encoding starts.
    decoded = BgraImage{};
    PreparedPicture pic;
    bool small_enough = false;
    // Tries the best quality first and keeps the first JPEG that fits. The dimensions are not
    // reduced further, so a picture still too large at 0.70 is refused.
    for (const float q : {0.88f, 0.80f, 0.70f}) {
        if (!wic_encode_jpeg(fitted.pixels.data(), fitted.width, fitted.height, q, pic.jpeg)) return fail(out, "decode");
        if (pic.jpeg.size() <= brb_jpeg_max) {
            small_enough = true;
            break;
        }
    }
    if (!small_enough) return fail(out, "too-big");
    pic.width = fitted.width;
    pic.height = fitted.height;
    BgraImage thumb;
    if (!fit_image_within(fitted, brb_thumb_w, brb_thumb_h, thumb) ||
        !wic_encode_jpeg(thumb.pixels.data(), thumb.width, thumb.height, 0.80f, pic.thumbnail))
        return fail(out, "decode");
    out = std::move(pic);
    return true;
}

bool import_picture_file(const std::string& path, PreparedPicture& out) {
    out = PreparedPicture{};
    if (!local_path_shape(path)) return fail(out, "not-image");
    qvplat::FileInfo info;
    if (qvplat::get_attributes(path, info) != qvplat::Err::ok || info.directory || info.reparse_point)
        return fail(out, "not-image");
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::all;
    o.disposition = qvplat::Disposition::open_existing;
    std::uint64_t size = 0;
    if (qvplat::open_file(path, o, f) != qvplat::Err::ok || f.size(size) != qvplat::Err::ok)
        return fail(out, "not-image");
    // The file is opened only to learn its size, so that an oversized one gets its own word; a
    // failed read below reports "not-image".
    if (size > brb_file_max) return fail(out, "too-big");
    f = qvplat::File();
    std::string bytes;
    if (!qv::read_file_max(path, brb_file_max, bytes)) return fail(out, "not-image");
    return import_picture_bytes(bytes, out);
}

}  // namespace qvremote
