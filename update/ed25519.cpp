#include "update/ed25519.h"

#include <cstring>
#include <vector>

#include "update/sha512.h"

namespace qvupdate {
namespace {

// A field element modulo p = 2^255 - 19: sixteen 16-bit limbs, least
// significant first, in signed 64-bit integers so sums and differences may
// run ahead of the carry pass.
using Fe = std::int64_t[16];

constexpr std::int64_t kD[16] = {0x78a3, 0x1359, 0x4dca, 0x75eb, 0xd8ab, 0x4141, 0x0a4d, 0x0070,
                                 0xe898, 0x7779, 0x4079, 0x8cc7, 0xfe73, 0x2b6f, 0x6cee, 0x5203};
constexpr std::int64_t kD2[16] = {0xf159, 0x26b2, 0x9b94, 0xebd6, 0xb156, 0x8283, 0x149a, 0x00e0,
                                  0xd130, 0xeef3, 0x80f2, 0x198e, 0xfce7, 0x56df, 0xd9dc, 0x2406};
constexpr std::int64_t kBaseX[16] = {0xd51a, 0x8f25, 0x2d60, 0xc956, 0xa7b2, 0x9525, 0xc760, 0x692c,
                                     0xdc5c, 0xfdd6, 0xe231, 0xc0a4, 0x53fe, 0xcd6e, 0x36d3, 0x2169};
constexpr std::int64_t kBaseY[16] = {0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                                     0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666};
constexpr std::int64_t kSqrtM1[16] = {0xa0b0, 0x4a0e, 0x1b27, 0xc4ee, 0xe478, 0xad2f, 0x1806, 0x2f43,
                                      0xd7a7, 0x3dfb, 0x0099, 0x2b4d, 0xdf0b, 0x4fc1, 0x2480, 0x2b83};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian bytes.
constexpr std::int64_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

void set(Fe out, const std::int64_t* in) { std::memcpy(out, in, sizeof(Fe)); }

void set_small(Fe out, std::int64_t v) {
    std::memset(out, 0, sizeof(Fe));
    out[0] = v;
}

// Moves each limb's excess into the next; the top limb's excess folds into
// the lowest with the factor 38 (2^256 = 38 modulo p).
void carry(Fe o) {
    for (int i = 0; i < 16; ++i) {
        const std::int64_t c = o[i] >> 16;  // arithmetic: negative limbs borrow
        o[i] -= c * 65536;
        if (i < 15) {
            o[i + 1] += c;
        } else {
            o[0] += 38 * c;
        }
    }
}

// Swaps p and q when b is 1, without a branch on b.
void cswap(Fe p, Fe q, std::int64_t b) {
    const std::int64_t mask = ~(b - 1);
    for (int i = 0; i < 16; ++i) {
        const std::int64_t t = mask & (p[i] ^ q[i]);
        p[i] ^= t;
        q[i] ^= t;
    }
}

// Fully reduces modulo p and writes 32 little-endian bytes.
void pack(std::uint8_t out[32], const Fe n) {
    Fe t, m;
    set(t, n);
    carry(t);
    carry(t);
    carry(t);
    for (int round = 0; round < 2; ++round) {
        m[0] = t[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
            m[i - 1] &= 0xffff;
        }
        m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
        const std::int64_t borrow = (m[15] >> 16) & 1;
        m[14] &= 0xffff;
        cswap(t, m, 1 - borrow);
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>((t[i] >> 8) & 0xff);
    }
}

// Reads y: the low 255 bits, used modulo p without a range test.
void unpack(Fe o, const std::uint8_t in[32]) {
    for (int i = 0; i < 16; ++i) o[i] = in[2 * i] + (static_cast<std::int64_t>(in[2 * i + 1]) << 8);
    o[15] &= 0x7fff;
}

bool differ(const Fe a, const Fe b) {
    std::uint8_t x[32], y[32];
    pack(x, a);
    pack(y, b);
    return std::memcmp(x, y, 32) != 0;
}

int parity(const Fe a) {
    std::uint8_t d[32];
    pack(d, a);
    return d[0] & 1;
}

void add(Fe o, const Fe a, const Fe b) {
    for (int i = 0; i < 16; ++i) o[i] = a[i] + b[i];
}

void sub(Fe o, const Fe a, const Fe b) {
    for (int i = 0; i < 16; ++i) o[i] = a[i] - b[i];
}

void mul(Fe o, const Fe a, const Fe b) {
    std::int64_t t[31] = {};
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
    }
    for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
    for (int i = 0; i < 16; ++i) o[i] = t[i];
    carry(o);
    carry(o);
}

void square(Fe o, const Fe a) { mul(o, a, a); }

// a^(p-2): the inverse.
void invert(Fe o, const Fe in) {
    Fe c;
    set(c, in);
    for (int a = 253; a >= 0; --a) {
        square(c, c);
        if (a != 2 && a != 4) mul(c, c, in);
    }
    set(o, c);
}

// a^((p-5)/8) = a^(2^252 - 3).
void pow_p58(Fe o, const Fe in) {
    Fe c;
    set(c, in);
    for (int a = 250; a >= 0; --a) {
        square(c, c);
        if (a != 1) mul(c, c, in);
    }
    set(o, c);
}

// A point in extended coordinates (X, Y, Z, T), T = XY/Z.
struct Point {
    Fe x, y, z, t;
};

void point_add(Point& p, const Point& q) {
    Fe a, b, c, d, t, e, f, g, h;
    sub(a, p.y, p.x);
    sub(t, q.y, q.x);
    mul(a, a, t);
    add(b, p.x, p.y);
    add(t, q.x, q.y);
    mul(b, b, t);
    mul(c, p.t, q.t);
    mul(c, c, kD2);
    mul(d, p.z, q.z);
    add(d, d, d);
    sub(e, b, a);
    sub(f, d, c);
    add(g, d, c);
    add(h, b, a);
    mul(p.x, e, f);
    mul(p.y, h, g);
    mul(p.z, g, f);
    mul(p.t, e, h);
}

void point_cswap(Point& p, Point& q, std::int64_t b) {
    cswap(p.x, q.x, b);
    cswap(p.y, q.y, b);
    cswap(p.z, q.z, b);
    cswap(p.t, q.t, b);
}

void encode(std::uint8_t out[32], const Point& p) {
    Fe zi, tx, ty;
    invert(zi, p.z);
    mul(tx, p.x, zi);
    mul(ty, p.y, zi);
    pack(out, ty);
    out[31] ^= static_cast<std::uint8_t>(parity(tx) << 7);
}

// [s]q, walking the scalar's 256 bits from the top with a conditional swap
// (no branch depends on the scalar). q is used as scratch.
void scalar_mult(Point& out, Point q, const std::uint8_t s[32]) {
    set_small(out.x, 0);
    set_small(out.y, 1);
    set_small(out.z, 1);
    set_small(out.t, 0);
    for (int i = 255; i >= 0; --i) {
        const std::int64_t bit = (s[i / 8] >> (i & 7)) & 1;
        point_cswap(out, q, bit);
        point_add(q, out);
        point_add(out, out);
        point_cswap(out, q, bit);
    }
}

void scalar_base(Point& out, const std::uint8_t s[32]) {
    Point b;
    set(b.x, kBaseX);
    set(b.y, kBaseY);
    set_small(b.z, 1);
    mul(b.t, kBaseX, kBaseY);
    scalar_mult(out, b, s);
}

// Decodes the key and negates it: x is chosen with the parity opposite to
// the key's top bit. False when y has no matching x.
bool decode_negated(Point& r, const std::uint8_t key[32]) {
    Fe num, den, den2, den4, den6, t, chk, one;
    set_small(one, 1);
    set_small(r.z, 1);
    unpack(r.y, key);
    square(num, r.y);
    mul(den, num, kD);
    sub(num, num, r.z);  // y^2 - 1
    add(den, r.z, den);  // d*y^2 + 1

    square(den2, den);
    square(den4, den2);
    mul(den6, den4, den2);
    mul(t, den6, num);
    mul(t, t, den);
    pow_p58(t, t);
    mul(t, t, num);
    mul(t, t, den);
    mul(t, t, den);
    mul(r.x, t, den);

    square(chk, r.x);
    mul(chk, chk, den);
    if (differ(chk, num)) mul(r.x, r.x, kSqrtM1);
    square(chk, r.x);
    mul(chk, chk, den);
    if (differ(chk, num)) return false;

    if (parity(r.x) == (key[31] >> 7)) {
        Fe zero;
        set_small(zero, 0);
        sub(r.x, zero, r.x);
    }
    mul(r.t, r.x, r.y);
    return true;
}

// Reduces a 64-byte little-endian number modulo L into 32 bytes.
void reduce_mod_l(std::uint8_t out[32], std::int64_t x[64]) {
    for (int i = 63; i >= 32; --i) {
        std::int64_t c = 0;
        int j = i - 32;
        for (; j < i - 12; ++j) {
            x[j] += c - 16 * x[i] * kL[j - (i - 32)];
            c = (x[j] + 128) >> 8;
            x[j] -= c * 256;
        }
        x[j] += c;
        x[i] = 0;
    }
    std::int64_t c = 0;
    for (int j = 0; j < 32; ++j) {
        x[j] += c - (x[31] >> 4) * kL[j];
        c = x[j] >> 8;
        x[j] &= 255;
    }
    for (int j = 0; j < 32; ++j) x[j] -= c * kL[j];
    for (int i = 0; i < 32; ++i) {
        x[i + 1] += x[i] >> 8;
        out[i] = static_cast<std::uint8_t>(x[i] & 255);
    }
}

// True when the 32-byte little-endian S is strictly below L.
bool below_order(const std::uint8_t s[32]) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] < kL[i]) return true;
        if (s[i] > kL[i]) return false;
    }
    return false;  // equal
}

}  // namespace

bool ed25519_verify(const std::uint8_t public_key[32], const std::uint8_t* message,
                    std::size_t message_length, const std::uint8_t signature[64]) {
    const std::uint8_t* r_bytes = signature;
    const std::uint8_t* s_bytes = signature + 32;
    if (s_bytes[31] >= 0x20) return false;
    if (!below_order(s_bytes)) return false;

    Point neg_a;
    if (!decode_negated(neg_a, public_key)) return false;

    std::vector<std::uint8_t> buf(64 + message_length);
    std::memcpy(buf.data(), r_bytes, 32);
    std::memcpy(buf.data() + 32, public_key, 32);
    if (message_length != 0) std::memcpy(buf.data() + 64, message, message_length);
    std::uint8_t digest[64];
    sha512(buf.data(), buf.size(), digest);
    std::int64_t wide[64];
    for (int i = 0; i < 64; ++i) wide[i] = digest[i];
    std::uint8_t k[32];
    reduce_mod_l(k, wide);

    Point sum, sb;
    scalar_mult(sum, neg_a, k);
    scalar_base(sb, s_bytes);
    point_add(sum, sb);
    std::uint8_t encoded[32];
    encode(encoded, sum);

    std::uint8_t diff = 0;
    for (int i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(encoded[i] ^ r_bytes[i]);
    return diff == 0;
}

}  // namespace qvupdate
