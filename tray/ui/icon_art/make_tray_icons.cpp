// Draws the tray's notification-area icons at build time: the five tray
// states, each plain and with the amber attention dot, at 16, 20, 24, 32 and
// 48 px. Writes a C++ table of the pixels (embedded in the program) and one
// .ico file per icon (the file fallback).
//
//   make_tray_icons OUT.cpp ICO_FOLDER
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int sizes[] = {16, 20, 24, 32, 48};
constexpr const char* names[] = {"TRAY_IDLE", "TRAY_PRIVATE", "TRAY_SENDING", "TRAY_LIVE", "TRAY_UNKNOWN"};
constexpr double pi = 3.14159265358979323846;

void rgb(cairo_t* cr, std::uint32_t v) {
    cairo_set_source_rgb(cr, ((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0);
}

// One picture on a 32-unit grid, scaled to the size.
std::vector<std::uint32_t> draw(const std::string& name, bool attention, int size) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, size / 32.0, size / 32.0);
    // Small sizes keep their strokes at least a pixel and a half wide.
    const double unit = 32.0 / size;
    if (name == "TRAY_IDLE") {
        const double w = std::max(3.0, 1.6 * unit);
        cairo_arc(cr, 16, 16, 13 - w / 2, 0, 2 * pi);
        rgb(cr, 0x6B7280);
        cairo_set_line_width(cr, w);
        cairo_stroke(cr);
    } else if (name == "TRAY_UNKNOWN") {
        cairo_move_to(cr, 16, 3.5);
        cairo_line_to(cr, 29.5, 27.5);
        cairo_line_to(cr, 2.5, 27.5);
        cairo_close_path(cr);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_width(cr, 3);
        rgb(cr, 0x4B5563);
        cairo_fill_preserve(cr);
        cairo_stroke(cr);
        // An exclamation mark.
        rgb(cr, 0xFFFFFF);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_width(cr, std::max(3.2, 1.4 * unit));
        cairo_move_to(cr, 16, 11.5);
        cairo_line_to(cr, 16, 18.5);
        cairo_stroke(cr);
        cairo_arc(cr, 16, 23.3, std::max(1.9, 0.8 * unit), 0, 2 * pi);
        cairo_fill(cr);
    } else {
        const std::uint32_t fill = name == "TRAY_PRIVATE" ? 0x2563EB : name == "TRAY_LIVE" ? 0xDC2626 : 0x6B7280;
        const std::uint32_t edge = name == "TRAY_PRIVATE" ? 0x1D4ED8 : name == "TRAY_LIVE" ? 0xB91C1C : 0x4B5563;
        cairo_arc(cr, 16, 16, 13.5, 0, 2 * pi);
        rgb(cr, edge);
        cairo_fill(cr);
        cairo_arc(cr, 16, 16, 13.5 - std::max(1.0, 0.8 * unit), 0, 2 * pi);
        rgb(cr, fill);
        cairo_fill(cr);
        cairo_arc(cr, 16, 16, 5, 0, 2 * pi);
        rgb(cr, 0xFFFFFF);
        cairo_fill(cr);
    }
    if (attention) {
        // A white-ringed amber dot at the bottom right.
        cairo_arc(cr, 25, 25, 7, 0, 2 * pi);
        rgb(cr, 0xFFFFFF);
        cairo_fill(cr);
        cairo_arc(cr, 25, 25, 7 - std::max(1.6, 1.0 * unit), 0, 2 * pi);
        rgb(cr, 0xD97706);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    std::vector<std::uint32_t> px(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            std::uint32_t v;
            std::memcpy(&v, d + y * stride + x * 4, 4);
            // cairo keeps premultiplied colour; icons carry straight alpha.
            const std::uint32_t a = v >> 24;
            std::uint32_t out = a << 24;
            if (a != 0)
                for (int k = 0; k < 3; ++k) {
                    const std::uint32_t c = (v >> (8 * k)) & 255;
                    out |= std::min<std::uint32_t>(255, (c * 255 + a / 2) / a) << (8 * k);
                }
            px[static_cast<std::size_t>(y) * size + x] = out;
        }
    cairo_surface_destroy(s);
    return px;
}

void put(std::string& b, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(i < 4 ? static_cast<char>((v >> (8 * i)) & 255) : 0);
}

// An .ico with one 32-bit DIB image per size.
std::string ico(const std::vector<std::vector<std::uint32_t>>& images) {
    std::string head, body;
    put(head, 0, 2);
    put(head, 1, 2);
    put(head, static_cast<std::uint32_t>(images.size()), 2);
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int n = sizes[i];
        const int mask_row = ((n + 31) / 32) * 4;
        std::string dib;
        put(dib, 40, 4);
        put(dib, static_cast<std::uint32_t>(n), 4);
        put(dib, static_cast<std::uint32_t>(2 * n), 4);
        put(dib, 1, 2);
        put(dib, 32, 2);
        put(dib, 0, 4);
        put(dib, static_cast<std::uint32_t>(n * n * 4 + mask_row * n), 4);
        put(dib, 0, 16);
        for (int y = n - 1; y >= 0; --y)
            for (int x = 0; x < n; ++x) put(dib, images[i][static_cast<std::size_t>(y) * n + x], 4);
        for (int y = n - 1; y >= 0; --y) {
            std::string row(static_cast<std::size_t>(mask_row), '\0');
            for (int x = 0; x < n; ++x)
                if ((images[i][static_cast<std::size_t>(y) * n + x] >> 24) == 0)
                    row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
            dib += row;
        }
        head.push_back(static_cast<char>(n));
        head.push_back(static_cast<char>(n));
        put(head, 0, 2);
        put(head, 1, 2);
        put(head, 32, 2);
        put(head, static_cast<std::uint32_t>(dib.size()), 4);
        put(head, offset, 4);
        offset += static_cast<std::uint32_t>(dib.size());
        body += dib;
    }
    return head + body;
}

std::string file_name(const std::string& resource) {
    std::string s = "tray-";
    for (char c : resource.substr(5)) s.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(c)));
    return s + ".ico";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_tray_icons OUT.cpp ICO_FOLDER\n", stderr);
        return 2;
    }
    std::string table, arrays;
    for (const char* base : names)
        for (int attention = 0; attention < 2; ++attention) {
            const std::string name = std::string(base) + (attention ? "_ATTENTION" : "");
            std::vector<std::vector<std::uint32_t>> images;
            for (int size : sizes) {
                images.push_back(draw(base, attention != 0, size));
                const std::string var = "px_" + name + "_" + std::to_string(size);
                arrays += "const std::uint32_t " + var + "[] = {";
                for (std::size_t i = 0; i < images.back().size(); ++i) {
                    char hex[32];
                    std::snprintf(hex, sizeof hex, "%s0x%08X", i == 0 ? "\n    " : i % 8 ? ", " : ",\n    ", images.back()[i]);
                    arrays += hex;
                }
                arrays += "};\n";
                table += "    {\"" + name + "\", " + std::to_string(size) + ", " + var + "},\n";
            }
            std::ofstream f(std::string(argv[2]) + "/" + file_name(name), std::ios::binary | std::ios::trunc);
            f << ico(images);
            if (!f) return 1;
        }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Generated by make_tray_icons: do not edit.\n#include \"tray/ui/icon_art.h\"\n\nnamespace qv {\nnamespace {\n"
        << arrays << "}  // namespace\n\nconst EmbeddedIcon embedded_tray_icons[] = {\n"
        << table << "};\nconst std::size_t embedded_tray_icon_count = sizeof embedded_tray_icons / sizeof embedded_tray_icons[0];\n\n}  // namespace qv\n";
    return out ? 0 : 1;
}
