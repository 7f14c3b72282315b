/*
 * Draws shapes, text and images in software with cairo and pango. Colour goes to a cairo surface,
 * while a separate array holds one alpha byte per pixel; shapes and text change only the colour,
 * and blending an image changes both. The two are joined again when pixels are read out or saved
 * as PNG. Text drawing and measuring share one font map across all canvases, so both run under a
 * process-wide lock.
 */
#include "platform/drawing/canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/leak_suppressions.h"

namespace qvplat::draw {

// Colour lives in an RGB24 cairo surface (cairo treats it as opaque, so
// nothing it draws touches alpha); alpha lives beside it.
struct Canvas::Impl {
    cairo_surface_t* surface = nullptr;
    // One byte per pixel, row by row without padding, so its index is y * width_ + x, whereas
    // surface rows are addressed by cairo's stride.
    std::vector<std::uint8_t> alpha;
};

namespace {

void set_colour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// A cairo context that lasts for one drawing call. Colour, clip and pen settings end with it, so
// no call inherits state from the one before.
struct Context {
    cairo_t* cr;
    Context(cairo_surface_t* s, bool antialias) : cr(cairo_create(s)) {
        cairo_set_antialias(cr, antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    }
    ~Context() { cairo_destroy(cr); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// One font map for the process, used under a lock: pango's font maps are not
// thread-safe, and a per-thread default one would be built again by every
// thread that draws text. It lives to the end of the process.
std::mutex font_lock;
// Made by the first Layout and then shared; read and set only with font_lock held.
PangoFontMap* font_map = nullptr;

// Adds a unit circle, moved and scaled to fill the box, to the current path. The scale is undone
// before returning, while the path stays; otherwise a later stroke would have its pen stretched
// along with the ellipse.
void ellipse_path(cairo_t* cr, double l, double t, double r, double b) {
    cairo_save(cr);
    cairo_translate(cr, (l + r) / 2, (t + b) / 2);
    cairo_scale(cr, (r - l) / 2, (b - t) / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * 3.14159265358979323846);
    cairo_restore(cr);
}

// One paragraph of text on one line in `font`'s face, laid out for `cr`.
// Callers hold font_lock.
struct Layout {
    PangoLayout* layout = nullptr;
    PangoFontDescription* desc = nullptr;
    Layout(cairo_t* cr, const std::string& utf8, const Font& font) {
        if (font_map == nullptr) font_map = pango_cairo_font_map_new();
        PangoContext* pc = pango_font_map_create_context(font_map);
        pango_cairo_update_context(cr, pc);
        layout = pango_layout_new(pc);
        // The layout holds its own reference to the context, so this one can go.
        g_object_unref(pc);
        desc = pango_font_description_new();
        // The stand-in for the Windows UI face: the condensed cut comes closest
        // to its widths, so lines sized for it fit their boxes here too.
        pango_font_description_set_family(desc, (font.family + ",DejaVu Sans Condensed,DejaVu Sans,sans-serif").c_str());
        pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        // Line breaks in the text do not start a new line.
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    }
    ~Layout() {
        pango_font_description_free(desc);
        g_object_unref(layout);
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    // The text's logical extents at a character height of `px`.
    PangoRectangle at_size(int px) {
        pango_font_description_set_absolute_size(desc, px * PANGO_SCALE);
        // The layout keeps a copy of the description, so a changed size has no effect until it is
        // set again.
        pango_layout_set_font_description(layout, desc);
        PangoRectangle logical{};
        pango_layout_get_pixel_extents(layout, nullptr, &logical);
        return logical;
    }
};

}  // namespace

// Sizes below 1 become 1, so there is at least one pixel to work on. Alpha starts at 0 and stays
// so through shape and text calls, until set_alpha or blend_image changes it.
Canvas::Canvas(int width, int height) : impl_(new Impl), width_(std::max(width, 1)), height_(std::max(height, 1)) {
    impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
    impl_->alpha.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0);
    fill_rect({0, 0, width_, height_}, Rgb{});
}

// Starts from the blank canvas, which is also the result for a null pointer. The buffer must hold
// width_ * height_ * 4 bytes, with no padding between rows.
Canvas::Canvas(int width, int height, const std::uint8_t* bgra) : Canvas(width, height) {
    if (bgra == nullptr) return;
    // Cairo needs a flush before its pixels are touched directly and mark_dirty after they are
    // changed; without these, pending drawing or cached copies could disagree with the memory.
    cairo_surface_flush(impl_->surface);
    unsigned char* d = cairo_image_surface_get_data(impl_->surface);
    const int stride = cairo_image_surface_get_stride(impl_->surface);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            const std::uint8_t* s = bgra + (static_cast<std::size_t>(y) * width_ + x) * 4;
            std::memcpy(d + y * stride + x * 4, s, 3);
            d[y * stride + x * 4 + 3] = 0xFF;
            impl_->alpha[static_cast<std::size_t>(y) * width_ + x] = s[3];
        }
    cairo_surface_mark_dirty(impl_->surface);
}

Canvas::~Canvas() {
    cairo_surface_destroy(impl_->surface);
    delete impl_;
}

// The right and bottom edges are exclusive: {0, 0, 10, 5} covers 10 x 5 pixels.
void Canvas::fill_rect(const RectI& r, Rgb colour) {
    Context c(impl_->surface, antialias_);
    set_colour(c.cr, colour);
    cairo_rectangle(c.cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_fill(c.cr);
}

void Canvas::fill_polygon(const std::vector<PointF>& points, Rgb colour, const RectI& clip) {
    // Fewer than three points enclose no area.
    if (points.size() < 3) return;
    Context c(impl_->surface, antialias_);
    cairo_rectangle(c.cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
    // Takes the rectangle as the clip and clears the path, so the polygon starts on an empty one.
    cairo_clip(c.cr);
    set_colour(c.cr, colour);
    cairo_move_to(c.cr, points[0].x, points[0].y);
    for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(c.cr, points[i].x, points[i].y);
    cairo_close_path(c.cr);
    cairo_fill(c.cr);
}

void Canvas::fill_ellipse(const RectI& box, Rgb colour) {
    Context c(impl_->surface, antialias_);
    set_colour(c.cr, colour);
    ellipse_path(c.cr, box.left, box.top, box.right, box.bottom);
    cairo_fill(c.cr);
}

void Canvas::stroke_ellipse(const RectI& box, Rgb colour, double pen) {
    Context c(impl_->surface, antialias_);
    set_colour(c.cr, colour);
    // A GDI pen of width w is centred on the box's edge, a pixel inside it.
    const double in = 0.5;
    // For the box {0, 0, 10, 10} this gives a radius of 4.5 around (5, 5), so a pen of width 1
    // covers radii 4 to 5 and stays inside the box.
    ellipse_path(c.cr, box.left + in, box.top + in, box.right - in, box.bottom - in);
    cairo_set_line_width(c.cr, pen);
    cairo_stroke(c.cr);
}

void Canvas::stroke_polygon(const std::vector<PointF>& points, Rgb colour, double pen) {
    if (points.size() < 2) return;
    Context c(impl_->surface, antialias_);
    set_colour(c.cr, colour);
    cairo_move_to(c.cr, points[0].x, points[0].y);
    for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(c.cr, points[i].x, points[i].y);
    cairo_close_path(c.cr);
    cairo_set_line_width(c.cr, pen);
    cairo_set_line_join(c.cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(c.cr);
}

void Canvas::fill_rounded_rect(const RectI& r, double cw, double ch, Rgb colour) {
    Context c(impl_->surface, antialias_);
    set_colour(c.cr, colour);
    // cw and ch are the full width and height of the corner ellipse, hence the halving. Each
    // radius stops at half the side: a 20 x 10 rectangle with cw = ch = 16 gets radii 8 and 5.
    const double rx = std::min(cw / 2, (r.right - r.left) / 2.0);
    const double ry = std::min(ch / 2, (r.bottom - r.top) / 2.0);
    const double pi = 3.14159265358979323846;
    // Adds a quarter ellipse from angle a0, clockwise on screen because y grows downwards.
    // cairo_arc first draws a line from the current point, and those lines form the straight
    // sides, so the corners must be added in clockwise order.
    auto corner = [&](double cx, double cy, double a0) {
        cairo_save(c.cr);
        cairo_translate(c.cr, cx, cy);
        // A zero scale would put the context into an error state and stop the drawing; the small
        // floor lets square corners through.
        cairo_scale(c.cr, std::max(rx, 0.01), std::max(ry, 0.01));
        cairo_arc(c.cr, 0, 0, 1, a0, a0 + pi / 2);
        cairo_restore(c.cr);
    };
    cairo_new_path(c.cr);
    corner(r.right - rx, r.top + ry, -pi / 2);
    corner(r.right - rx, r.bottom - ry, 0);
    corner(r.left + rx, r.bottom - ry, pi / 2);
    corner(r.left + rx, r.top + ry, pi);
    cairo_close_path(c.cr);
    cairo_fill(c.cr);
}

bool Canvas::text(const RectI& box, const std::string& utf8, const Font& font, Rgb colour) {
    return text(box, utf8, font, colour, TextFormat{});
}

// Draws one line of text clipped to the box, and tells whether its full width fitted at the size
// used. Empty text counts as fitting; a box without area or a font height of zero or less gives
// false and draws nothing. Height is not part of the answer.
bool Canvas::text(const RectI& box, const std::string& utf8, const Font& font, Rgb colour, const TextFormat& format) {
    const int w = box.right - box.left;
    const int h = box.bottom - box.top;
    if (utf8.empty()) return true;
    if (w <= 0 || h <= 0 || font.pixel_height <= 0) return false;
    // Taken before the layout is made and, being declared first, released last, so the pango
    // objects are also destroyed under the lock.
    std::lock_guard lock(font_lock);
    Context c(impl_->surface, true);
    cairo_rectangle(c.cr, box.left, box.top, w, h);
    cairo_clip(c.cr);
    Layout l(c.cr, utf8, font);
    PangoRectangle logical{};
    // A minimum of zero or less turns shrinking off, and one above the font's height is cut to
    // that height.
    const int smallest = format.min_pixel_height > 0 ? std::min(format.min_pixel_height, font.pixel_height)
                                                     : font.pixel_height;
    // Tries each height downwards until the text fits or the minimum is reached: with 20 and a
    // minimum of 16, at most five layouts are measured.
    for (int size = font.pixel_height;; --size) {
        logical = l.at_size(size);
        if (logical.width <= w || size <= smallest) break;
    }
    // Decided before the ellipsis is applied, since the shortened text would then seem to fit.
    const bool whole = logical.width <= w;
    if (format.end_ellipsis) {
        pango_layout_set_width(l.layout, w * PANGO_SCALE);
        pango_layout_set_ellipsize(l.layout, PANGO_ELLIPSIZE_END);
        // Measured again so that the alignment below uses the shortened text.
        pango_layout_get_pixel_extents(l.layout, nullptr, &logical);
    }
    double x = box.left;
    // The extents may begin off the layout's origin, so logical.x is taken out. A text 60 wide in
    // a box of 100 starts 20 from the left.
    if (format.h == HAlign::centre) x = box.left + (w - logical.width) / 2.0 - logical.x;
    // Centred unless top or bottom is asked for; text taller than the box loses an equal part at
    // both edges.
    double y = box.top + (h - logical.height) / 2.0;
    if (format.v == VAlign::top) y = box.top;
    if (format.v == VAlign::bottom) y = box.bottom - logical.height;
    set_colour(c.cr, colour);
    cairo_move_to(c.cr, x, y);
    pango_cairo_show_layout(c.cr, l.layout);
    return whole;
}

// Measures at the font's full height, without the shrinking or ellipsis that text may apply. The
// context supplies only the drawing settings for the layout; nothing is drawn.
TextSize Canvas::text_size(const std::string& utf8, const Font& font) const {
    if (utf8.empty() || font.pixel_height <= 0) return {};
    std::lock_guard lock(font_lock);
    Context c(impl_->surface, true);
    Layout l(c.cr, utf8, font);
    const PangoRectangle logical = l.at_size(font.pixel_height);
    return {logical.width, logical.height};
}

// Cairo returns an error surface rather than null when it cannot create one, so the status is what
// shows a failure.
bool Canvas::valid() const { return cairo_surface_status(impl_->surface) == CAIRO_STATUS_SUCCESS; }

// Replaces all alpha, including what blend_image has built up, so the order of those two calls
// matters.
void Canvas::set_alpha(std::uint8_t a) { std::fill(impl_->alpha.begin(), impl_->alpha.end(), a); }

// Lays an image over the canvas with its top left corner at (x0, y0). Its colours must not be
// premultiplied, because alpha is applied here. Pixels that fall outside the canvas are skipped,
// so the position may be negative.
void Canvas::blend_image(int x0, int y0, int w, int h, const std::uint32_t* argb) {
    if (argb == nullptr) return;
    cairo_surface_flush(impl_->surface);
    unsigned char* d = cairo_image_surface_get_data(impl_->surface);
    const int stride = cairo_image_surface_get_stride(impl_->surface);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int px = x0 + x, py = y0 + y;
            if (px < 0 || py < 0 || px >= width_ || py >= height_) continue;
            const std::uint32_t s = argb[static_cast<std::size_t>(y) * w + x];
            const unsigned a = s >> 24;
            unsigned char* p = d + py * stride + px * 4;
            const unsigned src[3] = {s & 0xFF, (s >> 8) & 0xFF, (s >> 16) & 0xFF};   // B, G, R
            // Adding 127 rounds the division to nearest: 200 at alpha 128 over 100 gives (25600 +
            // 12700 + 127) / 255 = 150.
            for (int k = 0; k < 3; ++k) p[k] = static_cast<unsigned char>((src[k] * a + p[k] * (255 - a) + 127) / 255);
            std::uint8_t& da = impl_->alpha[static_cast<std::size_t>(py) * width_ + px];
            // Coverage builds up and cannot pass 255: 128 over 128 gives 128 + 64 = 192.
            da = static_cast<std::uint8_t>(a + (da * (255 - a) + 127) / 255);
        }
    cairo_surface_mark_dirty(impl_->surface);
}

// Returns packed rows with the colour as stored, not multiplied by alpha, so a pixel with alpha 0
// still shows its colour.
std::vector<std::uint8_t> Canvas::bgra() const {
    cairo_surface_flush(impl_->surface);
    const unsigned char* d = cairo_image_surface_get_data(impl_->surface);
    const int stride = cairo_image_surface_get_stride(impl_->surface);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * height_ * 4);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            std::uint8_t* o = out.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
            std::memcpy(o, d + y * stride + x * 4, 3);
            o[3] = impl_->alpha[static_cast<std::size_t>(y) * width_ + x];
        }
    return out;
}

// Gives alpha, red, green and blue from the high byte to the low. A point outside the canvas gives
// 0, the same value as a black pixel with alpha 0.
std::uint32_t Canvas::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    cairo_surface_flush(impl_->surface);
    const unsigned char* p =
        cairo_image_surface_get_data(impl_->surface) + y * cairo_image_surface_get_stride(impl_->surface) + x * 4;
    return static_cast<std::uint32_t>(impl_->alpha[static_cast<std::size_t>(y) * width_ + x]) << 24 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

bool Canvas::write_png(const std::filesystem::path& path) const {
    // A second surface is needed because the canvas's own has no alpha channel to save.
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
    unsigned char* d = cairo_image_surface_get_data(out);
    const int stride = cairo_image_surface_get_stride(out);
    const std::vector<std::uint8_t> px = bgra();
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            const std::uint8_t* s = px.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
            unsigned char* o = d + y * stride + x * 4;
            const unsigned a = s[3];   // cairo keeps premultiplied colour
            // A colour of 200 at alpha 128 is stored as 100; cairo divides the alpha out again
            // when it writes the PNG.
            for (int k = 0; k < 3; ++k) o[k] = static_cast<unsigned char>((s[k] * a + 127) / 255);
            o[3] = s[3];
        }
    cairo_surface_mark_dirty(out);
    const bool ok = cairo_surface_write_to_png(out, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(out);
    return ok;
}

}  // namespace qvplat::draw

QV_LEAK_SUPPRESSIONS
