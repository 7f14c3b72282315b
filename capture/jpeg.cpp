#include "capture/jpeg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#include <xmmintrin.h>
#endif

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

// Scale of each output of the fast DCT below against the true coefficient:
// 1 for frequency 0, sqrt(2) cos(k pi / 16) for frequency k, in each direction,
// and 8 overall.
struct Tables {
    HuffCodes dc[2];
    HuffCodes ac[2];
    double dct_scale[8];
};

const Tables& tables() {
    static const Tables t = [] {
        Tables r;
        r.dc[0] = build_codes(dc_luma_bits.data(), dc_luma_vals.data());
        r.dc[1] = build_codes(dc_chroma_bits.data(), dc_chroma_vals.data());
        r.ac[0] = build_codes(ac_luma_bits.data(), ac_luma_vals.data());
        r.ac[1] = build_codes(ac_chroma_bits.data(), ac_chroma_vals.data());
        const double pi = 3.14159265358979323846;
        r.dct_scale[0] = 1.0;
        for (int k = 1; k < 8; ++k) r.dct_scale[k] = std::sqrt(2.0) * std::cos(k * pi / 16.0);
        return r;
    }();
    return t;
}

// Entropy-coded data into a byte buffer: bits most significant first, held in
// a 64-bit word and written out 32 at a time, each 0xFF byte followed by 0x00.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out), pos_(out.size()) {}

    // Room for one minimum coded unit, whatever its coefficients (six blocks
    // of at most 64 codes of 27 bits, every byte possibly stuffed).
    void reserve_unit() {
        constexpr std::size_t worst = 6 * 64 * 27 / 8 * 2 + 64;
        if (out_.size() - pos_ < worst) out_.resize(std::max(out_.size() * 2, pos_ + worst));
    }

    // count <= 32, bits above count zero.
    void put(std::uint32_t bits, int count) {
        acc_ = (acc_ << count) | bits;
        filled_ += count;
        if (filled_ >= 32) flush32();
    }

    // Fills the last byte with 1 bits (stuffed like any other byte) and
    // trims the buffer to what was written.
    void finish() {
        const int pad = (8 - filled_ % 8) % 8;
        if (pad > 0) put((1U << pad) - 1U, pad);
        while (filled_ >= 8) {
            filled_ -= 8;
            emit(static_cast<std::uint8_t>(acc_ >> filled_));
        }
        out_.resize(pos_);
    }

private:
    void emit(std::uint8_t b) {
        out_[pos_++] = b;
        if (b == 0xFF) out_[pos_++] = 0x00;
    }

    void flush32() {
        filled_ -= 32;
        const auto word = static_cast<std::uint32_t>(acc_ >> filled_);
        // No 0xFF byte among the four: copy them at once.
        if (!has_ff(word)) {
            std::uint8_t* p = out_.data() + pos_;
            p[0] = static_cast<std::uint8_t>(word >> 24);
            p[1] = static_cast<std::uint8_t>(word >> 16);
            p[2] = static_cast<std::uint8_t>(word >> 8);
            p[3] = static_cast<std::uint8_t>(word);
            pos_ += 4;
            return;
        }
        for (int s = 24; s >= 0; s -= 8) emit(static_cast<std::uint8_t>(word >> s));
    }

    static bool has_ff(std::uint32_t w) {
        const std::uint32_t inv = ~w;  // a 0xFF byte is a zero byte here
        return ((inv - 0x01010101U) & ~inv & 0x80808080U) != 0;
    }

    std::vector<std::uint8_t>& out_;
    std::size_t pos_;
    std::uint64_t acc_ = 0;
    int filled_ = 0;
};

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

// One pass of the fast (Arai-Agui-Nakajima) 8-point DCT down the columns of
// an 8 x 8 block of V: V is a float or a vector of floats, so the same code
// transforms one column or several side by side. Outputs carry the scale in
// Tables::dct_scale; the quantiser multipliers take it out again.
template <class V>
inline void dct8(V* p, int step) {
    const V d0 = p[0], d1 = p[step], d2 = p[2 * step], d3 = p[3 * step];
    const V d4 = p[4 * step], d5 = p[5 * step], d6 = p[6 * step], d7 = p[7 * step];
    const V t0 = d0 + d7, t7 = d0 - d7, t1 = d1 + d6, t6 = d1 - d6;
    const V t2 = d2 + d5, t5 = d2 - d5, t3 = d3 + d4, t4 = d3 - d4;

    const V e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    p[0] = e10 + e11;
    p[4 * step] = e10 - e11;
    const V z1 = (e12 + e13) * 0.707106781f;
    p[2 * step] = e13 + z1;
    p[6 * step] = e13 - z1;

    const V o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const V z5 = (o10 - o12) * 0.382683433f;
    const V z2 = o10 * 0.541196100f + z5;
    const V z4 = o12 * 1.306562965f + z5;
    const V z3 = o11 * 0.707106781f;
    const V z11 = t7 + z3, z13 = t7 - z3;
    p[5 * step] = z13 + z2;
    p[3 * step] = z13 - z2;
    p[1 * step] = z11 + z4;
    p[7 * step] = z11 - z4;
}

// Quantised coefficients of one block (samples in natural order), written
// transposed: coefficient (v, u) at u * 8 + v. mult is in that order too.
#if defined(__SSE2__)
void transform_quantise(float block[64], const float mult[64], std::int16_t out[64]) {
    __m128 r[16];  // row y: r[2y] columns 0-3, r[2y+1] columns 4-7
    for (int i = 0; i < 16; ++i) r[i] = _mm_load_ps(block + 4 * i);
    dct8(r, 2);
    dct8(r + 1, 2);
    // Transpose as four 4 x 4 quarters, swapping the two off the diagonal.
    _MM_TRANSPOSE4_PS(r[0], r[2], r[4], r[6]);
    _MM_TRANSPOSE4_PS(r[9], r[11], r[13], r[15]);
    _MM_TRANSPOSE4_PS(r[1], r[3], r[5], r[7]);
    _MM_TRANSPOSE4_PS(r[8], r[10], r[12], r[14]);
    for (int i = 0; i < 4; ++i) std::swap(r[2 * i + 1], r[2 * i + 8]);
    dct8(r, 2);
    dct8(r + 1, 2);
    const __m128 sign = _mm_set1_ps(-0.0f), half = _mm_set1_ps(0.5f);
    for (int i = 0; i < 16; i += 2) {
        __m128i q[2];
        for (int j = 0; j < 2; ++j) {
            const __m128 v = _mm_mul_ps(r[i + j], _mm_load_ps(mult + 4 * (i + j)));
            // Half away from zero: add 0.5 with the value's sign, then truncate.
            q[j] = _mm_cvttps_epi32(_mm_add_ps(v, _mm_or_ps(_mm_and_ps(v, sign), half)));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_packs_epi32(q[0], q[1]));
    }
}
#else
void transform_quantise(float block[64], const float mult[64], std::int16_t out[64]) {
    for (int x = 0; x < 8; ++x) dct8(block + x, 8);
    for (int v = 0; v < 8; ++v) dct8(block + 8 * v, 1);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const float c = block[v * 8 + u] * mult[u * 8 + v];
            out[u * 8 + v] = static_cast<std::int16_t>(c + (c < 0 ? -0.5f : 0.5f));
        }
}
#endif

// Zig-zag position k to the transposed index transform_quantise writes.
constexpr std::array<std::uint8_t, 64> zigzag_t = [] {
    std::array<std::uint8_t, 64> t{};
    for (std::size_t k = 0; k < 64; ++k) t[k] = static_cast<std::uint8_t>((zigzag[k] % 8) * 8 + zigzag[k] / 8);
    return t;
}();

// Transforms, quantises and codes the blocks of one component.
// Bit k set when zz[k] is not 0.
inline std::uint64_t nonzero_mask(const std::int16_t zz[64]) {
#if defined(__SSE2__)
    std::uint64_t m = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + 16 * i));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + 16 * i + 8));
        const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(~_mm_movemask_epi8(z))) << (16 * i);
    }
    return m;
#else
    std::uint64_t m = 0;
    for (int k = 0; k < 64; ++k) m |= std::uint64_t{zz[k] != 0} << k;
    return m;
#endif
}

struct BlockCoder {
    const float* mult;  // transposed order
    const HuffCodes* dc;
    const HuffCodes* ac;
    int prev_dc = 0;

    void code(BitWriter& bw, float block[64]) {
        alignas(16) std::int16_t q[64];
        transform_quantise(block, mult, q);
        bw.reserve_unit();
        const int diff = q[0] - prev_dc;
        prev_dc = q[0];
        const int dcat = std::min(category(diff), 11);
        const std::uint32_t dbits = low_bits(diff, dcat);
        bw.put((std::uint32_t{dc->code[static_cast<std::size_t>(dcat)]} << dcat) | dbits,
               dc->length[static_cast<std::size_t>(dcat)] + dcat);
        // Non-zero AC coefficients as bits of a mask in zig-zag order.
        alignas(16) std::int16_t zz[64];
        zz[0] = 0;
        for (int k = 1; k < 64; ++k) zz[k] = q[zigzag_t[static_cast<std::size_t>(k)]];
        const std::uint64_t nonzero = nonzero_mask(zz);
        int last = 0;
        for (std::uint64_t left = nonzero; left != 0;) {
            const int k = std::countr_zero(left);
            left &= left - 1;
            int run = k - last - 1;
            last = k;
            while (run >= 16) {
                bw.put(ac->code[0xF0], ac->length[0xF0]);
                run -= 16;
            }
            const int v = zz[k];
            const int acat = std::min(category(v), 10);
            const auto sym = static_cast<std::size_t>((run << 4) | acat);
            bw.put((std::uint32_t{ac->code[sym]} << acat) | low_bits(v, acat), ac->length[sym] + acat);
        }
        if (last < 63) bw.put(ac->code[0x00], ac->length[0x00]);
    }

    static int category(int v) {
        const auto a = static_cast<unsigned>(v < 0 ? -v : v);
        return a == 0 ? 0 : std::bit_width(a);
    }

    // Low bits of a value: negative values send the low bits of value - 1.
    static std::uint32_t low_bits(int v, int n) {
        const int w = v < 0 ? v - 1 : v;
        return static_cast<std::uint32_t>(w) & ((1U << n) - 1U);
    }
};

// Fixed-point colour conversion, 15 fraction bits (so the weights fit the
// 16-bit multiply-add of the vector path). The luminance weights sum to
// 32768 and each chrominance row to 0, so grey and white stay exact.
constexpr int frac_bits = 15;
constexpr std::int32_t yr = 9798, yg = 19235, yb = 3735;            // 0.299, 0.587, 0.114
constexpr std::int32_t cbr = -5529, cbg = -10855, cbb = 16384;      // -0.168736, -0.331264, 0.5
constexpr std::int32_t crr = 16384, crg = -13720, crb = -2664;      // 0.5, -0.418688, -0.081312
constexpr std::int32_t y_bias = 128 << frac_bits;

struct RgbPixels {
    static constexpr int step = 3, r = 0, g = 1, b = 2;
};
struct BgraPixels {
    static constexpr int step = 4, r = 2, g = 1, b = 0;
};

// One 16 x 16 unit: luminance scaled by 2^15, less the bias, per pixel, and
// the chrominance of each 2 x 2 group's summed R, G, B (so scaled by 2^17).
// Pixels past the right or bottom edge repeat the last column or row. The
// four luminance blocks go to ys + 64 * b in coding order, each row by row.
template <class Px>
void convert_unit(const std::uint8_t* src, std::size_t pitch, int width, int height, int mx, int my, float ys[256],
                  float cb[64], float cr[64]) {
    for (int cy = 0; cy < 8; ++cy) {
        const std::uint8_t* rows[2];
        for (int i = 0; i < 2; ++i)
            rows[i] = src + static_cast<std::size_t>(std::min(my + 2 * cy + i, height - 1)) * pitch;
        for (int cx = 0; cx < 8; ++cx) {
            std::int32_t rs = 0, gs = 0, bs = 0;
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) {
                    const int sx = std::min(mx + 2 * cx + j, width - 1);
                    const std::uint8_t* p = rows[i] + static_cast<std::size_t>(sx) * Px::step;
                    const std::int32_t r = p[Px::r], g = p[Px::g], b = p[Px::b];
                    const int y = 2 * cy + i, x = 2 * cx + j;
                    ys[((y >> 3) * 2 + (x >> 3)) * 64 + (y & 7) * 8 + (x & 7)] =
                        static_cast<float>(yr * r + yg * g + yb * b - y_bias);
                    rs += r;
                    gs += g;
                    bs += b;
                }
            cb[cy * 8 + cx] = static_cast<float>(cbr * rs + cbg * gs + cbb * bs);
            cr[cy * 8 + cx] = static_cast<float>(crr * rs + crg * gs + crb * bs);
        }
    }
}

#if defined(__SSE2__)
// Sums of adjacent 32-bit lanes of a and b: (a0+a1, a2+a3, b0+b1, b2+b3).
inline __m128i add_pairs(__m128i a, __m128i b) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// The same for a unit wholly inside a B8G8R8A8 picture, four pixels at a
// time: each pixel widened to 16-bit B, G, R, A and multiplied-and-added
// with the weights (alpha's weight 0), which gives the same integers.
void convert_unit_bgra_inside(const std::uint8_t* src, std::size_t pitch, int mx, int my, float ys[256],
                              float cb[64], float cr[64]) {
    const __m128i wy = _mm_setr_epi16(yb, yg, yr, 0, yb, yg, yr, 0);
    const __m128i wcb = _mm_setr_epi16(cbb, cbg, cbr, 0, cbb, cbg, cbr, 0);
    const __m128i wcr = _mm_setr_epi16(crb, crg, crr, 0, crb, crg, crr, 0);
    const __m128i bias = _mm_set1_epi32(y_bias);
    const __m128i zero = _mm_setzero_si128();
    for (int cy = 0; cy < 8; ++cy) {
        __m128i sum[8];  // per pair of pixels of the two rows: summed B, G, R, A of both, as 16-bit
        for (int i = 0; i < 2; ++i) {
            const int y = 2 * cy + i;
            const std::uint8_t* row = src + static_cast<std::size_t>(my + y) * pitch + static_cast<std::size_t>(mx) * 4;
            float* yrow = ys + (y >> 3) * 2 * 64 + (y & 7) * 8;
            for (int q = 0; q < 4; ++q) {  // pixels 4q .. 4q + 3
                const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * q));
                const __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
                const __m128i luma = _mm_sub_epi32(add_pairs(_mm_madd_epi16(lo, wy), _mm_madd_epi16(hi, wy)), bias);
                _mm_storeu_ps(yrow + (q >> 1) * 64 + (q & 1) * 4, _mm_cvtepi32_ps(luma));
                sum[2 * q] = i == 0 ? lo : _mm_add_epi16(sum[2 * q], lo);
                sum[2 * q + 1] = i == 0 ? hi : _mm_add_epi16(sum[2 * q + 1], hi);
            }
        }
        for (int h = 0; h < 2; h += 1) {  // groups 4h .. 4h + 3 of this pair of rows
            __m128i b[4], r[4];
            for (int g = 0; g < 4; ++g) {
                b[g] = _mm_madd_epi16(sum[4 * h + g], wcb);
                r[g] = _mm_madd_epi16(sum[4 * h + g], wcr);
            }
            const __m128i cbv = add_pairs(add_pairs(b[0], b[1]), add_pairs(b[2], b[3]));
            const __m128i crv = add_pairs(add_pairs(r[0], r[1]), add_pairs(r[2], r[3]));
            _mm_storeu_ps(cb + cy * 8 + 4 * h, _mm_cvtepi32_ps(cbv));
            _mm_storeu_ps(cr + cy * 8 + 4 * h, _mm_cvtepi32_ps(crv));
        }
    }
}

// An R, G, B unit wholly inside its picture: each row's 16 pixels are laid
// out as B, G, R, 0 (one byte shuffle per four pixels) and converted as above.
__attribute__((target("ssse3"))) void convert_unit_rgb_inside(const std::uint8_t* src, std::size_t pitch, int mx,
                                                              int my, float ys[256], float cb[64], float cr[64]) {
    alignas(16) std::uint8_t bgra[16 * 16 * 4];
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    for (int y = 0; y < 16; ++y) {
        const std::uint8_t* row = src + static_cast<std::size_t>(my + y) * pitch + static_cast<std::size_t>(mx) * 3;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 32));
        __m128i* out = reinterpret_cast<__m128i*>(bgra + 64 * y);
        _mm_store_si128(out + 0, _mm_shuffle_epi8(a, order));
        _mm_store_si128(out + 1, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), order));
        _mm_store_si128(out + 2, _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), order));
        _mm_store_si128(out + 3, _mm_shuffle_epi8(_mm_srli_si128(c, 4), order));
    }
    convert_unit_bgra_inside(bgra, 64, 0, 0, ys, cb, cr);
}
#endif

void write_headers(std::vector<std::uint8_t>& out, int width, int height, const std::uint8_t qt[2][64]) {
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
}

template <class Px>
bool encode(const std::uint8_t* src, std::size_t pitch, int width, int height, int quality,
            std::vector<std::uint8_t>& out) {
    out.clear();
    if (src == nullptr || width < 1 || height < 1 || width > jpeg_max_side || height > jpeg_max_side) return false;
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / 4 + 1024);

    std::uint8_t qt[2][64];
    jpeg_quant_table(0, quality, qt[0]);
    jpeg_quant_table(1, quality, qt[1]);
    write_headers(out, width, height, qt);

    const Tables& t = tables();
    // Multipliers, transposed like the coefficients: 1 / (divisor x DCT
    // scale x input scale).
    alignas(16) float mult[2][64];
    for (int c = 0; c < 2; ++c) {
        const double input_scale = (c == 0 ? 1.0 : 4.0) * (1 << frac_bits);
        for (int k = 0; k < 64; ++k) {
            const int n = zigzag[static_cast<std::size_t>(k)];
            const double dct = t.dct_scale[n / 8] * t.dct_scale[n % 8] * 8.0;
            mult[c][zigzag_t[static_cast<std::size_t>(k)]] = static_cast<float>(1.0 / (qt[c][k] * dct * input_scale));
        }
    }

#if defined(__SSE2__)
    static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
#endif
    BitWriter bw(out);
    BlockCoder luma{mult[0], &t.dc[0], &t.ac[0]};
    BlockCoder cb_coder{mult[1], &t.dc[1], &t.ac[1]};
    BlockCoder cr_coder{mult[1], &t.dc[1], &t.ac[1]};
    alignas(16) float ys[256], cb[64], cr[64];
    for (int my = 0; my < height; my += 16) {
        for (int mx = 0; mx < width; mx += 16) {
#if defined(__SSE2__)
            if (Px::step == 4 && mx + 16 <= width && my + 16 <= height)
                convert_unit_bgra_inside(src, pitch, mx, my, ys, cb, cr);
            else if (Px::step == 3 && has_ssse3 && mx + 16 <= width && my + 16 <= height)
                convert_unit_rgb_inside(src, pitch, mx, my, ys, cb, cr);
            else
#endif
                convert_unit<Px>(src, pitch, width, height, mx, my, ys, cb, cr);
            for (int b = 0; b < 4; ++b) luma.code(bw, ys + 64 * b);
            cb_coder.code(bw, cb);
            cr_coder.code(bw, cr);
        }
    }
    bw.finish();
    put_marker(out, 0xD9);
    return true;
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
    return encode<RgbPixels>(rgb, static_cast<std::size_t>(std::max(width, 0)) * 3, width, height, quality, out);
}

bool jpeg_encode_bgra(const std::uint8_t* bgra, std::size_t pitch, int width, int height, int quality,
                      std::vector<std::uint8_t>& out) {
    if (width > 0 && pitch < static_cast<std::size_t>(width) * 4) {
        out.clear();
        return false;
    }
    return encode<BgraPixels>(bgra, pitch, width, height, quality, out);
}

}  // namespace qvcap
