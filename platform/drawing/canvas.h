#pragma once
// A drawing surface in the manner of a GDI memory bitmap, on cairo + pango.
//
// Pixels are 32-bit BGRA, rows top-down. Drawing changes only the colour
// bytes: the alpha byte of every pixel stays what it was until set_alpha or
// blend_image changes it (GDI leaves alpha alone too, and painters that build
// icons rely on it). Text is laid out by pango; a face the machine lacks
// ("Segoe UI") falls back through fontconfig to a free sans face.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvplat::draw {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    static constexpr Rgb hex(std::uint32_t v) {
        return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    bool operator==(const Rgb&) const = default;
};

struct PointF {
    double x = 0, y = 0;
};

struct RectI {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct Font {
    std::string family = "Segoe UI";
    int pixel_height = 16;       // the character height, as GDI's negative lfHeight
    bool bold = false;
};

// Where a line of text sits in its box (DrawText's alignment flags).
enum class HAlign { left, centre };
enum class VAlign { top, centre, bottom };
struct TextFormat {
    HAlign h = HAlign::left;
    VAlign v = VAlign::centre;
    bool end_ellipsis = true;  // cut with an ellipsis when too wide; else clipped by the box
    // Above 0: a line too wide for its box is drawn smaller, a pixel at a
    // time down to this character height, before it is cut.
    int min_pixel_height = 0;
};

// A line of text's logical size in pixels.
struct TextSize {
    int width = 0, height = 0;
};

class Canvas {
public:
    // A width x height surface: colour black, alpha 0.
    Canvas(int width, int height);
    // A surface holding `bgra` (width * height * 4 bytes).
    Canvas(int width, int height, const std::uint8_t* bgra);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // False when the surface could not be made (drawing then does nothing).
    bool valid() const;
    int width() const { return width_; }
    int height() const { return height_; }

    // Edges of shapes drawn from here on: smoothed (the default) or hard,
    // pixel for pixel as GDI draws them.
    void set_antialias(bool on) { antialias_ = on; }

    void fill_rect(const RectI& r, Rgb colour);
    // A filled polygon, clipped to `clip`.
    void fill_polygon(const std::vector<PointF>& points, Rgb colour, const RectI& clip);
    // An ellipse in the bounding box (l, t, r, b): filled, or outlined with a
    // pen of `pen` pixels centred on the box's edge.
    void fill_ellipse(const RectI& box, Rgb colour);
    void stroke_ellipse(const RectI& box, Rgb colour, double pen);
    void stroke_polygon(const std::vector<PointF>& points, Rgb colour, double pen);
    void fill_rounded_rect(const RectI& r, double corner_w, double corner_h, Rgb colour);
    // One line of text in `box`: left-aligned, vertically centred, cut at the
    // end with an ellipsis when it does not fit. True when it was drawn whole.
    bool text(const RectI& box, const std::string& utf8, const Font& font, Rgb colour);
    // One line of text placed in `box` as `format` says, clipped to the box.
    // True when it fit the box's width (at the smallest height allowed).
    bool text(const RectI& box, const std::string& utf8, const Font& font, Rgb colour, const TextFormat& format);
    // The size `utf8` takes on one line in `font`, as text() would draw it.
    TextSize text_size(const std::string& utf8, const Font& font) const;

    // Alpha byte of every pixel.
    void set_alpha(std::uint8_t a);
    // Draws a straight-alpha 0xAARRGGBB image (DrawIconEx, normal): colour
    // blended by the image's alpha, alpha becomes the union of both.
    void blend_image(int x, int y, int w, int h, const std::uint32_t* argb);

    // The pixels, BGRA, rows top-down.
    std::vector<std::uint8_t> bgra() const;
    // One pixel as 0xAARRGGBB.
    std::uint32_t pixel(int x, int y) const;
    // A PNG of the pixels (straight alpha); false when it cannot be written.
    bool write_png(const std::filesystem::path& path) const;

private:
    struct Impl;
    Impl* impl_;
    int width_;
    int height_;
    bool antialias_ = true;
};

}  // namespace qvplat::draw
