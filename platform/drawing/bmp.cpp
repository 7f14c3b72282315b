/*
 * Builds the 54-byte header of a 32-bit BMP in memory, then writes it and the caller's pixels to a
 * file in one pass. The pixels go out unchanged, so they must already be tightly packed BGRA, top
 * row first.
 */
#include "platform/drawing/bmp.h"

#include <cstdio>
#include <memory>

namespace qvplat::draw {

namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Stores the low byte first, as the format demands, whatever the host's byte order.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> bmp_header_top_down(int width, int height) {
    std::vector<std::uint8_t> h(54, 0);
    // Rows of four-byte pixels are already multiples of four bytes, so no padding is counted: 2 x
    // 2 pixels give 16 bytes and a file size of 70.
    const std::uint32_t pixels = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4;
    h[0] = 'B';
    h[1] = 'M';
    put32(h, 2, 54 + pixels);
    put32(h, 10, 54);
    put32(h, 14, 40);
    put32(h, 18, static_cast<std::uint32_t>(width));
    put32(h, 22, static_cast<std::uint32_t>(-height));   // negative: rows top-down
    put16(h, 26, 1);
    put16(h, 28, 32);
    return h;
}

bool write_bmp_top_down(const std::filesystem::path& path, int width, int height, const std::uint8_t* bgra) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) return false;
    const std::vector<std::uint8_t> h = bmp_header_top_down(width, height);
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    bool ok = std::fwrite(h.data(), 1, h.size(), f.get()) == h.size() && std::fwrite(bgra, 1, n, f.get()) == n;
    // Flushes here because the result of the closing fclose is dropped, and a late write error
    // would otherwise go unseen.
    ok = std::fflush(f.get()) == 0 && ok;
    return ok;
}

}  // namespace qvplat::draw
