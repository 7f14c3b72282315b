#include "capture/jpeg.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qvcap {
namespace {

// Natural-order index of each zig-zag position.
constexpr std::array<std::uint8_t, 64> zigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Example quantisation tables (luminance, chrominance), natural order.
constexpr std::array<std::uint8_t, 64> base_luma = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr std::array<std::uint8_t, 64> base_chroma = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// Example Huffman tables: code-length counts (16) and values.
constexpr std::array<std::uint8_t, 16> dc_luma_bits = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 12> dc_luma_vals = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<std::uint8_t, 16> dc_chroma_bits = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 12> dc_chroma_vals = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<std::uint8_t, 16> ac_luma_bits = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<std::uint8_t, 162> ac_luma_vals = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};
constexpr std::array<std::uint8_t, 16> ac_chroma_bits = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::array<std::uint8_t, 162> ac_chroma_vals = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

// Canonical Huffman codes for one table, indexed by symbol value.
struct HuffCodes {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
};

HuffCodes build_codes(const std::uint8_t* bits, const std::uint8_t* vals) {
    HuffCodes h;
    unsigned code = 0;
    std::size_t k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < bits[len - 1]; ++i) {
            h.code[vals[k]] = static_cast<std::uint16_t>(code);
            h.length[vals[k]] = static_cast<std::uint8_t>(len);
            ++code;
            ++k;
        }
        code <<= 1;
    }
    return h;
}

struct Tables {
    HuffCodes dc[2];
    HuffCodes ac[2];
    float cosm[8][8];  // cosm[u][x] = c(u) cos((2x + 1) u pi / 16)
};

const Tables& tables() {
    static const Tables t = [] {
        Tables r;
        r.dc[0] = build_codes(dc_luma_bits.data(), dc_luma_vals.data());
        r.dc[1] = build_codes(dc_chroma_bits.data(), dc_chroma_vals.data());
        r.ac[0] = build_codes(ac_luma_bits.data(), ac_luma_vals.data());
        r.ac[1] = build_codes(ac_chroma_bits.data(), ac_chroma_vals.data());
        const double pi = 3.14159265358979323846;
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x) {
                double c = u == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
                r.cosm[u][x] = static_cast<float>(c * std::cos((2 * x + 1) * u * pi / 16.0));
            }
        return r;
    }();
    return t;
}

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((bits >> i) & 1U));
            if (++filled_ == 8) flush_byte();
        }
    }

    // Fills the last byte with 1 bits.
    void finish() {
        while (filled_ != 0) {
            acc_ = static_cast<std::uint8_t>((acc_ << 1) | 1U);
            if (++filled_ == 8) flush_byte();
        }
    }

private:
    void flush_byte() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0x00);
        acc_ = 0;
        filled_ = 0;
    }

    std::vector<std::uint8_t>& out_;
    std::uint8_t acc_ = 0;
    int filled_ = 0;
};

int category(int v) {
    unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
    int n = 0;
    while (a != 0) {
        ++n;
        a >>= 1;
    }
    return n;
}

// Low bits of a value: negative values send the low bits of value - 1.
std::uint32_t low_bits(int v, int n) {
    int w = v < 0 ? v - 1 : v;
    return static_cast<std::uint32_t>(w) & ((1U << n) - 1U);
}

void put_marker(std::vector<std::uint8_t>& out, std::uint8_t m) {
    out.push_back(0xFF);
    out.push_back(m);
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

template <std::size_t N>
void put_dht(std::vector<std::uint8_t>& out, std::uint8_t class_id, const std::array<std::uint8_t, 16>& bits,
             const std::array<std::uint8_t, N>& vals) {
    put_marker(out, 0xC4);
    put16(out, static_cast<unsigned>(2 + 1 + 16 + N));
    out.push_back(class_id);
    out.insert(out.end(), bits.begin(), bits.end());
    out.insert(out.end(), vals.begin(), vals.end());
}

// Forward DCT of one block (row pass, then column pass), quantised and
// stored in zig-zag order.
void transform_block(const float in[64], const float divisors[64], int out[64]) {
    const Tables& t = tables();
    float rows[64];
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            float s = 0.0f;
            for (int x = 0; x < 8; ++x) s += t.cosm[u][x] * in[y * 8 + x];
            rows[y * 8 + u] = s;
        }
    float coef[64];
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            float s = 0.0f;
            for (int y = 0; y < 8; ++y) s += t.cosm[v][y] * rows[y * 8 + u];
            coef[v * 8 + u] = s;
        }
    for (int k = 0; k < 64; ++k) {
        const int n = zigzag[static_cast<std::size_t>(k)];
        out[k] = static_cast<int>(std::round(coef[n] / divisors[n]));
    }
}

void code_block(BitWriter& bw, const int zz[64], int& prev_dc, const HuffCodes& dc, const HuffCodes& ac) {
    const int diff = zz[0] - prev_dc;
    prev_dc = zz[0];
    const int dcat = std::min(category(diff), 11);
    bw.put(dc.code[static_cast<std::size_t>(dcat)], dc.length[static_cast<std::size_t>(dcat)]);
    if (dcat > 0) bw.put(low_bits(diff, dcat), dcat);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const int v = zz[k];
        if (v == 0) {
            ++run;
            continue;
        }
        while (run >= 16) {
            bw.put(ac.code[0xF0], ac.length[0xF0]);
            run -= 16;
        }
        const int acat = std::min(category(v), 10);
        const auto sym = static_cast<std::size_t>((run << 4) | acat);
        bw.put(ac.code[sym], ac.length[sym]);
        bw.put(low_bits(v, acat), acat);
        run = 0;
    }
    if (run > 0) bw.put(ac.code[0x00], ac.length[0x00]);
}

}  // namespace

void jpeg_quant_table(int table, int quality, std::uint8_t out[64]) {
    const int q = std::max(1, quality);
    const int s = q < 50 ? 5000 / q : (q <= 100 ? 200 - 2 * q : 0);
    const auto& base = table == 0 ? base_luma : base_chroma;
    for (int k = 0; k < 64; ++k) {
        const int t = base[zigzag[static_cast<std::size_t>(k)]];
        out[k] = static_cast<std::uint8_t>(std::min(255, std::max(1, (t * s + 50) / 100)));
    }
}

bool jpeg_encode(const std::uint8_t* rgb, int width, int height, int quality, std::vector<std::uint8_t>& out) {
    out.clear();
    if (rgb == nullptr || width < 1 || height < 1 || width > jpeg_max_side || height > jpeg_max_side) return false;
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / 4 + 1024);

    std::uint8_t qt[2][64];
    jpeg_quant_table(0, quality, qt[0]);
    jpeg_quant_table(1, quality, qt[1]);
    float divisors[2][64];  // natural order
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 64; ++k) divisors[t][zigzag[static_cast<std::size_t>(k)]] = static_cast<float>(qt[t][k]);

    put_marker(out, 0xD8);
    put_marker(out, 0xE0);
    put16(out, 16);
    for (std::uint8_t b : {'J', 'F', 'I', 'F', '\0'}) out.push_back(b);
    out.push_back(1);
    out.push_back(1);
    out.push_back(0);
    put16(out, 1);
    put16(out, 1);
    out.push_back(0);
    out.push_back(0);

    put_marker(out, 0xDB);
    put16(out, 132);
    for (int t = 0; t < 2; ++t) {
        out.push_back(static_cast<std::uint8_t>(t));
        out.insert(out.end(), qt[t], qt[t] + 64);
    }

    put_marker(out, 0xC0);
    put16(out, 17);
    out.push_back(8);
    put16(out, static_cast<unsigned>(height));
    put16(out, static_cast<unsigned>(width));
    out.push_back(3);
    for (std::uint8_t b : {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}) out.push_back(b);

    put_dht(out, 0x00, dc_luma_bits, dc_luma_vals);
    put_dht(out, 0x10, ac_luma_bits, ac_luma_vals);
    put_dht(out, 0x01, dc_chroma_bits, dc_chroma_vals);
    put_dht(out, 0x11, ac_chroma_bits, ac_chroma_vals);

    put_marker(out, 0xDA);
    put16(out, 12);
    for (std::uint8_t b : {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}) out.push_back(b);

    const Tables& t = tables();
    BitWriter bw(out);
    int prev_dc[3] = {0, 0, 0};
    float ys[16 * 16], cbs[16 * 16], crs[16 * 16];
    float block[64];
    int zz[64];
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
    for (int my = 0; my < height; my += 16) {
        for (int mx = 0; mx < width; mx += 16) {
            for (int y = 0; y < 16; ++y) {
                const int sy = std::min(my + y, height - 1);
                const std::uint8_t* row = rgb + static_cast<std::size_t>(sy) * row_bytes;
                for (int x = 0; x < 16; ++x) {
                    const int sx = std::min(mx + x, width - 1);
                    const std::uint8_t* p = row + static_cast<std::size_t>(sx) * 3;
                    const float r = p[0], g = p[1], b = p[2];
                    ys[y * 16 + x] = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f;
                    cbs[y * 16 + x] = -0.168736f * r - 0.331264f * g + 0.5f * b;
                    crs[y * 16 + x] = 0.5f * r - 0.418688f * g - 0.081312f * b;
                }
            }
            for (int by = 0; by < 2; ++by)
                for (int bx = 0; bx < 2; ++bx) {
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x) block[y * 8 + x] = ys[(by * 8 + y) * 16 + bx * 8 + x];
                    transform_block(block, divisors[0], zz);
                    code_block(bw, zz, prev_dc[0], t.dc[0], t.ac[0]);
                }
            for (int c = 0; c < 2; ++c) {
                const float* src = c == 0 ? cbs : crs;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const int i = (2 * y) * 16 + 2 * x;
                        block[y * 8 + x] = (src[i] + src[i + 1] + src[i + 16] + src[i + 17]) * 0.25f;
                    }
                transform_block(block, divisors[1], zz);
                code_block(bw, zz, prev_dc[1 + c], t.dc[1], t.ac[1]);
            }
        }
    }
    bw.finish();
    put_marker(out, 0xD9);
    return true;
}

}  // namespace qvcap
