#include "platform/images/images.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace qvplat::images {
namespace {

// The most pixels a frame may hold before any buffer is made for it.
constexpr std::uint64_t max_frame_pixels = 0x4000000;

bool starts(const std::uint8_t* b, std::size_t n, const char* magic, std::size_t m) {
    return n >= m && std::memcmp(b, magic, m) == 0;
}

// --- JPEG -------------------------------------------------------------------------
// libjpeg reports errors through error_exit, whose default ends the process;
// here it jumps back to the call that set the trap. The functions that set a
// trap hold no object with a destructor, so the jump skips nothing.

struct JpegTrap {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
    JpegTrap* t = reinterpret_cast<JpegTrap*>(c->err);
    (*c->err->format_message)(c, t->message);
    std::longjmp(t->jump, 1);
}

// Corrupt data the codec could read past (a bad marker, a short file) counts
// as a failure too: a picture with grey holes is not what the user chose.
void jpeg_note(j_common_ptr c, int level) {
    JpegTrap* t = reinterpret_cast<JpegTrap*>(c->err);
    if (level < 0 && t->warnings++ == 0) (*c->err->format_message)(c, t->message);
}

void trap_init(JpegTrap& t) {
    std::memset(&t, 0, sizeof t);
    jpeg_std_error(&t.pub);
    t.pub.error_exit = jpeg_fail;
    t.pub.emit_message = jpeg_note;
}

// C, M, Y, K in place to B, G, R, A: each colour is (255 - ink)(255 - K) / 255.
// Files with the Adobe marker (what image editors write) store every ink
// inverted, 255 meaning none.
void cmyk_row_to_bgra(std::uint8_t* px, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x, px += 4) {
        const unsigned c = inverted ? px[0] : 255u - px[0], m = inverted ? px[1] : 255u - px[1],
                       y = inverted ? px[2] : 255u - px[2], k = inverted ? px[3] : 255u - px[3];
        px[0] = static_cast<std::uint8_t>((y * k + 127) / 255);
        px[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        px[2] = static_cast<std::uint8_t>((c * k + 127) / 255);
        px[3] = 255;
    }
}

// Reads the header, and the pixels when out is given (width * height * 4 bytes).
bool jpeg_decode(const std::uint8_t* data, std::size_t n, std::uint32_t* w, std::uint32_t* h, std::uint8_t* out,
                 char* why) {
    jpeg_decompress_struct cinfo;
    JpegTrap trap;
    trap_init(trap);
    cinfo.err = &trap.pub;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(why, JMSG_LENGTH_MAX, "%s", trap.message);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = 512L << 20;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(n));
    jpeg_read_header(&cinfo, TRUE);
    if (w) *w = cinfo.image_width;
    if (h) *h = cinfo.image_height;
    bool ok = true;
    if (out != nullptr) {
        const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;  // alpha written as 255
        jpeg_start_decompress(&cinfo);
        const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 4;
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = out + cinfo.output_scanline * stride;
            if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
                std::snprintf(why, JMSG_LENGTH_MAX, "the picture data ended early");
                ok = false;
                break;
            }
            if (cmyk) cmyk_row_to_bgra(row, cinfo.output_width, cinfo.saw_Adobe_marker);
        }
        if (ok) jpeg_finish_decompress(&cinfo);
    }
    if (trap.warnings > 0) {
        std::snprintf(why, JMSG_LENGTH_MAX, "%s", trap.message);
        ok = false;
    }
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

// The encoder's output goes through a buffer into the caller's stream.
struct StreamDest {
    jpeg_destination_mgr pub;
    Stream* stream;
    std::uint8_t buf[16384];
};

void dest_init(j_compress_ptr c) {
    StreamDest* d = reinterpret_cast<StreamDest*>(c->dest);
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = sizeof d->buf;
}

void dest_put(j_compress_ptr c, std::size_t count) {
    StreamDest* d = reinterpret_cast<StreamDest*>(c->dest);
    std::uint32_t done = 0;
    if (count > 0 && (d->stream->write(d->buf, static_cast<std::uint32_t>(count), &done) < 0 || done != count))
        ERREXIT(c, JERR_FILE_WRITE);
}

boolean dest_empty(j_compress_ptr c) {
    dest_put(c, sizeof reinterpret_cast<StreamDest*>(c->dest)->buf);
    dest_init(c);
    return TRUE;
}

void dest_term(j_compress_ptr c) {
    StreamDest* d = reinterpret_cast<StreamDest*>(c->dest);
    dest_put(c, sizeof d->buf - d->pub.free_in_buffer);
}

bool jpeg_encode(const std::uint8_t* bgr, int width, int height, int quality, StreamDest* dest) {
    jpeg_compress_struct cinfo;
    JpegTrap trap;
    trap_init(trap);
    cinfo.err = &trap.pub;
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    dest->pub.init_destination = dest_init;
    dest->pub.empty_output_buffer = dest_empty;
    dest->pub.term_destination = dest_term;
    cinfo.dest = &dest->pub;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(bgr) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// --- PNG --------------------------------------------------------------------------
// libpng's full reader with plain sample conversions only: palettes and
// transparency chunks expanded to alpha, gray made RGB, 16-bit samples scaled
// to 8 bits, an opaque alpha added where the file has none. No gamma or
// colour chunk changes a sample (the simplified reader takes a 16-bit file
// without a gamma chunk for linear light and brightens it). Errors jump back
// to the function that set the trap; those hold no object with a destructor.

struct PngSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->size - src->at) png_error(png, "the picture data ended early");
    std::memcpy(out, src->data + src->at, n);
    src->at += n;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    if (auto* why = static_cast<std::string*>(png_get_error_ptr(png))) *why = message;
    png_longjmp(png, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

// One read: the structures, the source and the last error text.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource src{};
    std::string message;

    PngRead(const std::uint8_t* data, std::size_t n) : src{data, n, 0} {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, png_fail, png_warning_ignored);
        if (png) info = png_create_info_struct(png);
        if (info) png_set_read_fn(png, &src, png_read_memory);
    }
    ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
    PngRead(const PngRead&) = delete;
    PngRead& operator=(const PngRead&) = delete;
};

// Reads the header and sets the conversions to 8-bit B, G, R, A.
bool png_begin(PngRead& r, std::uint32_t* w, std::uint32_t* h, bool convert) {
    if (!r.info) return false;
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_info(r.png, r.info);
    if (w) *w = png_get_image_width(r.png, r.info);
    if (h) *h = png_get_image_height(r.png, r.info);
    if (!convert) return true;
    png_set_expand(r.png);
    png_set_scale_16(r.png);
    png_set_gray_to_rgb(r.png);
    png_set_bgr(r.png);
    png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    return png_get_channels(r.png, r.info) == 4 && png_get_bit_depth(r.png, r.info) == 8;
}

bool png_rows(PngRead& r, png_bytepp rows) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_image(r.png, rows);
    png_read_end(r.png, nullptr);
    return true;
}

bool png_decode(const std::uint8_t* data, std::size_t n, std::uint32_t* w, std::uint32_t* h, std::uint8_t* out,
                std::string* why) {
    PngRead r(data, n);
    std::uint32_t width = 0, height = 0;
    bool ok = png_begin(r, &width, &height, out != nullptr);
    if (ok && out != nullptr) {
        std::vector<png_bytep> rows(height);
        for (std::uint32_t y = 0; y < height; ++y) rows[y] = out + static_cast<std::size_t>(y) * width * 4;
        ok = png_rows(r, rows.data());
    }
    if (!ok) {
        if (why) *why = r.message.empty() ? "not a PNG this decoder reads" : r.message;
        return false;
    }
    if (w) *w = width;
    if (h) *h = height;
    return true;
}

}  // namespace

Container sniff(const std::uint8_t* b, std::size_t n) {
    if (b == nullptr) return Container::unknown;
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Container::jpeg;
    if (starts(b, n, "\x89PNG\r\n\x1A\n", 8)) return Container::png;
    if (starts(b, n, "GIF87a", 6) || starts(b, n, "GIF89a", 6)) return Container::gif;
    if (starts(b, n, "II*\0", 4) || starts(b, n, "MM\0*", 4)) return Container::tiff;
    if (starts(b, n, "BM", 2)) return Container::bmp;
    if (n >= 12 && starts(b, n, "RIFF", 4) && std::memcmp(b + 8, "WEBP", 4) == 0) return Container::webp;
    if (starts(b, n, "\0\0\1\0", 4)) return Container::ico;
    return Container::unknown;
}

bool Decoder::open(Stream& in) {
    bytes_.clear();
    container_ = Container::unknown;
    width_ = height_ = 0;
    std::uint64_t size = 0, pos = 0;
    if (in.size(&size) < 0 || size == 0 || size > max_input_bytes || in.seek(0, 0, &pos) < 0) return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::uint32_t got = 0;
    if (in.read(bytes.data(), static_cast<std::uint32_t>(size), &got) < 0 || got != size) return false;
    const Container c = sniff(bytes.data(), bytes.size());
    std::uint32_t w = 0, h = 0;
    char why[JMSG_LENGTH_MAX] = {};
    if (c == Container::jpeg) {
        if (!jpeg_decode(bytes.data(), bytes.size(), &w, &h, nullptr, why)) return false;
    } else if (c == Container::png) {
        if (!png_decode(bytes.data(), bytes.size(), &w, &h, nullptr, nullptr)) return false;
    } else {
        container_ = c;  // known to the caller, but no frames to give
        return false;
    }
    bytes_ = std::move(bytes);
    container_ = c;
    width_ = w;
    height_ = h;
    return true;
}

bool Decoder::copy_bgra(std::vector<std::uint8_t>& out, std::string* error) const {
    out.clear();
    if (width_ == 0 || height_ == 0 || static_cast<std::uint64_t>(width_) * height_ > max_frame_pixels) {
        if (error) *error = "no frame of a size this decoder makes";
        return false;
    }
    out.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    bool ok = false;
    if (container_ == Container::jpeg) {
        char why[JMSG_LENGTH_MAX] = {};
        std::uint32_t w = 0, h = 0;
        ok = jpeg_decode(bytes_.data(), bytes_.size(), &w, &h, out.data(), why) && w == width_ && h == height_;
        if (!ok && error) *error = why;
    } else if (container_ == Container::png) {
        ok = png_decode(bytes_.data(), bytes_.size(), nullptr, nullptr, out.data(), error);
    }
    if (!ok) out.clear();
    return ok;
}

bool encode_jpeg(const std::uint8_t* bgr, int width, int height, float quality, Stream& out) {
    if (bgr == nullptr || width < 1 || height < 1 || width > 65500 || height > 65500) return false;
    int q = static_cast<int>(quality * 100.0f + 0.5f);
    q = q < 1 ? 1 : q > 100 ? 100 : q;
    auto dest = std::make_unique<StreamDest>();
    std::memset(dest.get(), 0, sizeof(StreamDest));
    dest->stream = &out;
    return jpeg_encode(bgr, width, height, q, dest.get());
}

}  // namespace qvplat::images
