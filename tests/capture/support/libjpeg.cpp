#include "tests/capture/support/libjpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace qvtest {
namespace {

struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

// Decodes into plain buffers: no object with a destructor lives across the
// setjmp, so a longjmp out of libjpeg leaks nothing.
bool decode_raw(const std::uint8_t* data, unsigned long size, DecodedJpeg* out, char* message) {
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.output_message = on_message;
    err.message[0] = '\0';
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    // Plain replication of the chroma samples, so a picture whose colour is
    // constant over each 2x2 group comes back without blur.
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    out->rgb.resize(static_cast<std::size_t>(out->width) * static_cast<std::size_t>(out->height) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * out->width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // A warning (corrupt data, premature end) counts as a failure here.
    const bool clean = cinfo.err->num_warnings == 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (!clean) std::snprintf(message, JMSG_LENGTH_MAX, "libjpeg reported warnings");
    return clean;
}

bool read_coefficients(const std::uint8_t* data, unsigned long size, JpegCoefficients* out, char* message) {
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.output_message = on_message;
    err.message[0] = '\0';
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    out->components.resize(static_cast<std::size_t>(cinfo.num_components));
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& info = cinfo.comp_info[c];
        auto& comp = out->components[static_cast<std::size_t>(c)];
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
    const bool clean = cinfo.err->num_warnings == 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (!clean) std::snprintf(message, JMSG_LENGTH_MAX, "libjpeg reported warnings");
    return clean;
}

}  // namespace

JpegCoefficients libjpeg_coefficients(const std::vector<std::uint8_t>& file) {
    JpegCoefficients c;
    char message[JMSG_LENGTH_MAX] = {0};
    c.ok = read_coefficients(file.data(), static_cast<unsigned long>(file.size()), &c, message);
    if (!c.ok) c.error = message;
    return c;
}

DecodedJpeg libjpeg_decode(const std::vector<std::uint8_t>& file) {
    DecodedJpeg d;
    char message[JMSG_LENGTH_MAX] = {0};
    d.ok = decode_raw(file.data(), static_cast<unsigned long>(file.size()), &d, message);
    if (!d.ok) d.error = message;
    return d;
}

std::vector<std::uint8_t> libjpeg_encode(const std::uint8_t* rgb, int width, int height, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long mem_size = 0;
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(cinfo.next_scanline) * width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> out(mem, mem + mem_size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

}  // namespace qvtest
