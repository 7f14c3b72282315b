#include "sender/media/brb_slate.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstring>
#include <system_error>

#include "platform/thread_start.h"

namespace qvsend {
namespace {

struct Surface {
    cairo_surface_t* s = nullptr;
    cairo_t* cr = nullptr;
    ~Surface() {
        if (cr) cairo_destroy(cr);
        if (s) cairo_surface_destroy(s);
    }
};

// One line centred across the width; its cell bottom at `bottom` or its cell
// top at `top` (the other negative).
void line(cairo_t* cr, const char* text, double size, bool bold, double r, double g, double b, int width,
          double top, double bottom) {
    cairo_select_font_face(cr, "Segoe UI", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    cairo_text_extents_t te;
    cairo_text_extents(cr, text, &te);
    const double x = (width - te.x_advance) / 2.0;
    const double baseline = bottom >= 0 ? bottom - fe.descent : top + fe.ascent;
    cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
    cairo_move_to(cr, x, baseline);
    cairo_show_text(cr, text);
}

// The slate is drawn once; the font caches behind the text are not needed
// afterwards, so they are given back instead of living to the process end.
void release_font_caches() {
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace

bool draw_brb_slate(int width, int height, std::vector<std::uint8_t>& out) {
    out.assign(width > 0 && height > 0 ? static_cast<std::size_t>(width) * height * 4 : 0, 0);
    if (width < 1 || height < 1) return false;
    Surface sf;
    sf.s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(sf.s) != CAIRO_STATUS_SUCCESS) return false;
    sf.cr = cairo_create(sf.s);
    cairo_set_source_rgb(sf.cr, slate_r / 255.0, slate_g / 255.0, slate_b / 255.0);
    cairo_paint(sf.cr);
    line(sf.cr, "Be right back", height / 9, true, 240, 240, 245, width, -1, height * 54 / 100);
    line(sf.cr, "The stream continues in a moment", height / 28, false, 150, 160, 185, width, height * 58 / 100, -1);
    cairo_surface_flush(sf.s);
    cairo_destroy(sf.cr);
    sf.cr = nullptr;
    const unsigned char* data = cairo_image_surface_get_data(sf.s);
    const int stride = cairo_image_surface_get_stride(sf.s);
    // RGB24 is one native-endian dword per pixel: B, G, R, unused in memory here.
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * width * 4;
        std::memcpy(row, data + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(width) * 4);
        for (int x = 0; x < width; ++x) row[4 * x + 3] = 255;
    }
    cairo_surface_destroy(sf.s);
    sf.s = nullptr;
    release_font_caches();
    return true;
}

std::shared_ptr<qvplat::gpu::Texture> make_slate_texture(qvplat::gpu::Device& device, int width, int height) {
    std::vector<std::uint8_t> pixels;
    if (!draw_brb_slate(width, height, pixels)) return nullptr;
    qvplat::gpu::TextureDesc d;
    d.width = static_cast<std::uint32_t>(width);
    d.height = static_cast<std::uint32_t>(height);
    d.format = qvplat::gpu::Format::bgra8;
    d.bind_flags = qvplat::gpu::bind_shader_resource | qvplat::gpu::bind_render_target;
    std::shared_ptr<qvplat::gpu::Texture> t;
    if (device.create_texture(d, t) != qvplat::gpu::s_ok || !t) return nullptr;
    std::uint8_t* dst = t->slice(0);
    for (int y = 0; y < height; ++y)
        std::memcpy(dst + static_cast<std::size_t>(y) * t->row_pitch(),
                    pixels.data() + static_cast<std::size_t>(y) * width * 4, static_cast<std::size_t>(width) * 4);
    return t;
}

SlateMaker::~SlateMaker() {
    if (thread_.joinable()) thread_.join();
}

void SlateMaker::start(std::shared_ptr<qvplat::gpu::Device> device, int width, int height) {
    if (thread_.joinable() || !device) return;
    try {
        thread_ = qvplat::start_thread("slate", [this, device = std::move(device), width, height] {
            slate_ = make_slate_texture(*device, width, height);
        });
    } catch (const std::system_error&) {
        slate_ = make_slate_texture(*device, width, height);   // no thread: made here
    }
}

std::shared_ptr<qvplat::gpu::Texture> SlateMaker::take() {
    if (thread_.joinable()) thread_.join();
    return std::move(slate_);
}

}  // namespace qvsend
