/*
 * Decodes and encodes JPEG data with libjpeg. Both readers go through guarded_read(), which owns
 * the decompressor, runs a body that fetches either pixels or coefficients, and turns errors and
 * warnings into false and a message. The encoder feeds rows from memory into a buffer that libjpeg
 * allocates and hands that buffer to the caller.
 */
#include "tests/capture/support/libjpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace qvtest {
namespace {

// pub has to stay the first member: libjpeg knows only the jpeg_error_mgr, and on_error() casts
// that pointer back to the whole struct.
struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the error's details are at hand.
void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Replaces the default output to stderr. Warnings are still counted in num_warnings, which
// guarded_read() checks.
void on_message(j_common_ptr) {}

// Opens `data`, reads its header, hands the decompressor to `body` and
// finishes. libjpeg reports errors by longjmp back to the setjmp here, so
// `body` writes only into plain buffers and objects that outlive this call:
// nothing with a destructor is skipped by the jump.
template <class Body>
bool guarded_read(const std::uint8_t* data, unsigned long size, char* message, Body&& body) {
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    // jpeg_std_error() fills in all the handlers, so the two replacements must come after it.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.output_message = on_message;
    err.message[0] = '\0';
    // Has to come before the first call that can fail. It yields 0 when set and 1 when on_error()
    // jumps back, and then the decompressor is released here.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // libjpeg reads straight from data without copying it, so the bytes must stay alive until the
    // end. Empty input raises an error here and so ends as false.
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    body(cinfo);
    // A warning (corrupt data, premature end) counts as a failure here.
    const bool clean = cinfo.err->num_warnings == 0;
    // After pixel decoding this raises an error if rows are left unread, so decode_pixels() has to
    // read to the last one.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (!clean) std::snprintf(message, JMSG_LENGTH_MAX, "libjpeg reported warnings");
    return clean;
}

void decode_pixels(jpeg_decompress_struct& cinfo, DecodedJpeg* out) {
    // Output options belong between reading the header, which sets the defaults, and
    // jpeg_start_decompress(), which acts on them.
    cinfo.out_color_space = JCS_RGB;
    // Plain replication of the chroma samples, so a picture whose colour is
    // constant over each 2x2 group comes back without blur.
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    // The output size is settled by jpeg_start_decompress(), so the buffer is sized only now.
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    out->rgb.resize(static_cast<std::size_t>(out->width) * static_cast<std::size_t>(out->height) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * out->width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
}

void copy_coefficients(jpeg_decompress_struct& cinfo, JpegCoefficients* out) {
    // Takes the place of jpeg_start_decompress(): the values come out still quantised, with no
    // inverse DCT.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    out->components.resize(static_cast<std::size_t>(cinfo.num_components));
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& info = cinfo.comp_info[c];
        auto& comp = out->components[static_cast<std::size_t>(c)];
        // Counts the blocks the component itself needs, without padding to whole MCUs. A 4:2:0
        // picture 20 pixels wide has 3 luma blocks across and 2 chroma blocks.
        comp.blocks_wide = static_cast<int>(info.width_in_blocks);
        comp.blocks_high = static_cast<int>(info.height_in_blocks);
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            JBLOCKARRAY blocks =
                (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], row, 1, FALSE);
            for (JDIMENSION col = 0; col < info.width_in_blocks; ++col) {
                std::array<int, 64> b{};
                for (int k = 0; k < 64; ++k) b[static_cast<std::size_t>(k)] = blocks[0][col][k];
                comp.blocks.push_back(b);
            }
        }
    }
}

}  // namespace

JpegCoefficients libjpeg_coefficients(const std::vector<std::uint8_t>& file) {
    JpegCoefficients c;
    char message[JMSG_LENGTH_MAX] = {0};
    c.ok = guarded_read(file.data(), static_cast<unsigned long>(file.size()), message,
                        [&c](jpeg_decompress_struct& cinfo) { copy_coefficients(cinfo, &c); });
    if (!c.ok) c.error = message;
    return c;
}

DecodedJpeg libjpeg_decode(const std::vector<std::uint8_t>& file) {
    DecodedJpeg d;
    char message[JMSG_LENGTH_MAX] = {0};
    d.ok = guarded_read(file.data(), static_cast<unsigned long>(file.size()), message,
                        [&d](jpeg_decompress_struct& cinfo) { decode_pixels(cinfo, &d); });
    if (!d.ok) d.error = message;
    return d;
}

LibjpegFile libjpeg_encode_pixels(const std::uint8_t* pixels, int width, int height, int quality,
                                  LibjpegInput input) {
    const bool bgra = input == LibjpegInput::bgra;
    const int bytes_per_pixel = bgra ? 4 : 3;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // A null buffer of size zero makes libjpeg allocate and grow the memory itself; FreeBytes
    // later releases it with free().
    unsigned char* mem = nullptr;
    unsigned long mem_size = 0;
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = bytes_per_pixel;
    cinfo.in_color_space = bgra ? JCS_EXT_BGRA : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. They also load standard
    // quantisation tables, so the quality has to follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The API wants a non-const row though it only reads it. Rows are packed without padding,
        // so the stride is width * bytes_per_pixel.
        auto row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(cinfo.next_scanline) * width * bytes_per_pixel);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    LibjpegFile file;
    // Ownership passes on only after jpeg_finish_compress(), because the buffer may be replaced
    // while it grows.
    file.data.reset(mem);
    file.size = mem_size;
    return file;
}

std::vector<std::uint8_t> libjpeg_encode(const std::uint8_t* rgb, int width, int height, int quality) {
    const LibjpegFile file = libjpeg_encode_pixels(rgb, width, height, quality, LibjpegInput::rgb);
    return std::vector<std::uint8_t>(file.data.get(), file.data.get() + file.size);
}

}  // namespace qvtest
