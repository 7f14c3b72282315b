// The JPEG encoder: byte-exact small files, the quantisation tables, the size
// limits, the coefficients against double-precision references, and pictures
// decoded back with libjpeg-turbo.
#include "capture/jpeg.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "common/bytes/sha256.h"
#include "tests/capture/support/libjpeg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One marker segment of a JPEG file. segment_bytes turns it back into file bytes, working out the
// length again from the body.
struct Segment {
    std::uint8_t marker = 0;
    Bytes body;  // without marker and length
};

// Splits a file into its segments up to SOS; scan gets the coded data up to
// the final marker. False when the layout is broken.
bool split(const Bytes& f, std::vector<Segment>& segs, Bytes& scan) {
    // Segments are appended to segs without clearing it, so a caller that reuses the vector has to
    // empty it first; scan is overwritten.
    if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return false;
    std::size_t i = 2;
    while (i + 4 <= f.size()) {
        if (f[i] != 0xFF) return false;
        Segment s;
        s.marker = f[i + 1];
        // The length is big-endian and counts its own two bytes but not the marker. For the first
        // segment at i = 2 with length 0x0010 = 16, the body is the 14 bytes from 6 up to 20, and
        // the next segment starts at 20.
        std::size_t len = static_cast<std::size_t>(f[i + 2]) << 8 | f[i + 3];
        // A length below 2 would put the end of the body before its start, and one past the end of
        // the file would read outside the buffer.
        if (len < 2 || i + 2 + len > f.size()) return false;
        s.body.assign(f.begin() + static_cast<long>(i + 4), f.begin() + static_cast<long>(i + 2 + len));
        i += 2 + len;
        segs.push_back(s);
        // The coded data after the SOS header has no length field, so its end is taken from the
        // end marker, which must be the last two bytes. The size test keeps f.end() - 2 from
        // falling before position i.
        if (s.marker == 0xDA) {
            if (f.size() < i + 2 || f[f.size() - 2] != 0xFF || f[f.size() - 1] != 0xD9) return false;
            scan.assign(f.begin() + static_cast<long>(i), f.end() - 2);
            return true;
        }
    }
    // The bytes ran out before an SOS segment was met.
    return false;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The inverse of what split reads: two is added to the body size because the length field counts
// itself.
Bytes segment_bytes(const Segment& s) {
    Bytes b = {0xFF, s.marker, static_cast<std::uint8_t>((s.body.size() + 2) >> 8),
               static_cast<std::uint8_t>((s.body.size() + 2) & 0xFF)};
    b.insert(b.end(), s.body.begin(), s.body.end());
    return b;
}

// In zigzag order, as a DQT segment stores it. Quality 60 scales the example table to 80 percent:
// its first entry 16 becomes 13 and its last entry 99 becomes 79.
const Bytes kLuma60 = {13, 9,  10, 11, 10, 8,  13, 11, 10, 11, 14, 14, 13, 15, 19, 32, 21, 19, 18, 18, 19, 39,
                       28, 30, 23, 32, 46, 41, 49, 48, 46, 41, 45, 44, 51, 58, 74, 62, 51, 54, 70, 55, 44, 45,
                       64, 87, 65, 70, 76, 78, 82, 83, 82, 50, 62, 90, 97, 90, 80, 96, 74, 81, 82, 79};
// Zigzag order puts the low frequencies first, so the 14 listed values are followed by 50 equal
// ones.
Bytes chroma60() {
    Bytes b = {14, 14, 14, 19, 17, 19, 38, 21, 21, 38, 79, 53, 45, 53};
    b.resize(64, 79);
    return b;
}

// The standard Huffman table segments, as libjpeg-turbo writes them.
std::vector<Segment> reference_dht() {
    // Just the DHT segments are kept, so the black picture serves merely as something to encode.
    const std::uint8_t px[3 * 16 * 16] = {};
    Bytes ref = qvtest::libjpeg_encode(px, 16, 16, 60);
    std::vector<Segment> segs, dht;
    Bytes scan;
    // EXPECT and not ASSERT: a fatal GoogleTest assertion returns without a value, which a
    // function with a result can't do.
    EXPECT_TRUE(split(ref, segs, scan));
    for (auto& s : segs)
        if (s.marker == 0xC4) dht.push_back(s);
    return dht;
}

// Builds the whole file around a given scan. Everything but the scan and the four size bytes is
// the same for each picture at quality 60.
Bytes expected_file(int w, int h, const Bytes& scan) {
    // The last five bytes open a single DQT segment for both tables: length 0x84 = 132 is 2 for
    // itself plus twice 1 + 64. The final 0x00 is the number of the luminance table; the {0x01}
    // joined in below is that of the chroma table.
    Bytes head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00,
                  0x01, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x84, 0x00};
    // Height comes before width, each in two bytes: 32x16 gives 00 10 00 20. The sampling byte
    // 0x22 for component 1 against 0x11 for the others is 4:2:0, so a coding unit covers 16x16
    // pixels and holds four luminance blocks and one of each chroma.
    Bytes sof = {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
                 static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), 0x03, 0x01, 0x22, 0x00, 0x02,
                 0x11, 0x01, 0x03, 0x11, 0x01};
    Bytes dht;
    for (auto& s : reference_dht()) dht = cat({dht, segment_bytes(s)});
    // Component 1 uses Huffman tables 0 and the two chroma components tables 1. The closing 00 3F
    // 00 covers coefficients 0 to 63 in one scan, as baseline files do.
    Bytes sos = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    return cat({head, kLuma60, {0x01}, chroma60(), sof, dht, sos, scan, {0xFF, 0xD9}});
}

Bytes solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b});
    return px;
}

TEST(Jpeg, ByteExactSmallFiles) {
    struct Case {
        const char* what;
        int w, h;
        std::uint8_t v;
        // For grey every coefficient is 0: four times 00 1010 (no DC change, end of block), then
        // 00 00 for each chroma block, exactly 32 bits. White has a DC of 127 * 8 = 1016, divided
        // by 13 and rounded to 78: 11110 1001110, then 1010, gives F4 EA. Its 42 bits are filled
        // up with six 1 bits, hence the 3F. In the 32x16 case the second unit codes a DC change of
        // 0, since the prediction carries over.
        Bytes scan;
        // Always 621 bytes of headers, tables and end marker plus the scan: 621 + 4 = 625 for the
        // grey pixel.
        std::size_t size;
        const char* sha256;
    } cases[] = {
        {"1x1 grey", 1, 1, 128, {0x28, 0xA2, 0x8A, 0x00}, 625,
         "fdff349c378584f10791917abd54d3ebe4088852cd0976ef44746c8bd4d4afc5"},
        {"1x1 white", 1, 1, 255, {0xF4, 0xEA, 0x28, 0xA2, 0x80, 0x3F}, 627,
         "843340dc26b86a70785aeef45449c90970f29cd9114cd8a4946848f04207f09c"},
        {"32x16 white", 32, 16, 255, {0xF4, 0xEA, 0x28, 0xA2, 0x80, 0x0A, 0x28, 0xA2, 0x80, 0x3F}, 631,
         "a0c3f975acbf50382d50e49eff077f84f673f3cb9aa6d185ed63b6f6ebedec40"},
    };
    for (const auto& c : cases) {
        Bytes px = solid(c.w, c.h, c.v, c.v, c.v);
        Bytes out;
        ASSERT_TRUE(qvcap::jpeg_encode(px.data(), c.w, c.h, 60, out)) << c.what;
        EXPECT_EQ(out, expected_file(c.w, c.h, c.scan)) << c.what;
        EXPECT_EQ(out.size(), c.size) << c.what;
        // expected_file takes its Huffman tables from libjpeg-turbo at run time; the hash pins
        // them, and every other byte, to fixed values.
        EXPECT_EQ(qv::sha256_hex_own(out), c.sha256) << c.what;

        // libjpeg-turbo codes the same flat picture to the same scan.
        std::vector<Segment> segs;
        Bytes ours, theirs;
        ASSERT_TRUE(split(out, segs, ours));
        // split appends, so the segments of our own file have to go first.
        segs.clear();
        ASSERT_TRUE(split(qvtest::libjpeg_encode(px.data(), c.w, c.h, 60), segs, theirs));
        EXPECT_EQ(ours, theirs) << c.what;

        auto d = qvtest::libjpeg_decode(out);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.width, c.w);
        ASSERT_EQ(d.height, c.h);
        // White comes back from 78 * 13 = 1014 and not 1016, a quarter of a level per pixel, so a
        // tolerance of 1 is enough.
        for (auto v : d.rgb) EXPECT_NEAR(v, c.v, 1) << c.what;
    }
}

TEST(Jpeg, QuantisationTables) {
    std::uint8_t t[64];
    // The first argument picks the table, 0 for luminance and 1 for chroma. The 64 bytes come out
    // in zigzag order, ready for the DQT segment.
    qvcap::jpeg_quant_table(0, 60, t);
    EXPECT_EQ(Bytes(t, t + 64), kLuma60);
    qvcap::jpeg_quant_table(1, 60, t);
    EXPECT_EQ(Bytes(t, t + 64), chroma60());
    qvcap::jpeg_quant_table(0, 50, t);
    EXPECT_EQ(t[0], 16);  // the example table itself
    EXPECT_EQ(t[63], 99);
    // Qualities above 100 act as 100, where every divisor is 1 and quantising only rounds.
    for (int q : {100, 150}) {
        for (int table : {0, 1}) {
            qvcap::jpeg_quant_table(table, q, t);
            EXPECT_EQ(Bytes(t, t + 64), Bytes(64, 1)) << q;
        }
    }
    // At the lowest quality even the smallest entries scale past 255 and are held at that value,
    // the largest a one-byte table entry can take.
    for (int table : {0, 1}) {
        qvcap::jpeg_quant_table(table, 1, t);
        EXPECT_EQ(Bytes(t, t + 64), Bytes(64, 255));
    }

    // Quality 0 and 1 give the same file; 100 and 150 too. Each matches the
    // tables libjpeg-turbo writes for that quality.
    std::mt19937 rng(5);
    // Noise from a fixed seed: the standard defines the sequence of mt19937, so each run encodes
    // the same picture.
    Bytes px(3 * 40 * 24);
    for (auto& v : px) v = static_cast<std::uint8_t>(rng());
    Bytes a, b;
    ASSERT_TRUE(qvcap::jpeg_encode(px.data(), 40, 24, 0, a));
    ASSERT_TRUE(qvcap::jpeg_encode(px.data(), 40, 24, 1, b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(qvcap::jpeg_encode(px.data(), 40, 24, 100, a));
    ASSERT_TRUE(qvcap::jpeg_encode(px.data(), 40, 24, 150, b));
    EXPECT_EQ(a, b);
    for (int q : {1, 25, 60, 90, 100}) {
        Bytes ours;
        ASSERT_TRUE(qvcap::jpeg_encode(px.data(), 40, 24, q, ours));
        std::vector<Segment> s1, s2;
        Bytes scan;
        ASSERT_TRUE(split(ours, s1, scan));
        ASSERT_TRUE(split(qvtest::libjpeg_encode(px.data(), 40, 24, q), s2, scan));
        Bytes mine, theirs;
        // Our encoder writes both tables in one DQT segment, so the body is taken as it is. On the
        // libjpeg-turbo side the bodies are joined, which gives the same bytes when each table has
        // its own segment. The table numbers are part of the comparison.
        for (auto& s : s1)
            if (s.marker == 0xDB) mine = s.body;
        for (auto& s : s2)
            if (s.marker == 0xDB) theirs.insert(theirs.end(), s.body.begin(), s.body.end());
        EXPECT_EQ(mine, theirs) << "quality " << q;
    }
}

TEST(Jpeg, SizeLimits) {
    // Exactly the 24576 bytes an 8192x1 picture needs. The 8193-wide case would need three more,
    // so it has to be refused before the pixels are read.
    Bytes px(3 * 8192, 200);
    struct Case {
        int w, h;
        bool ok;
    } cases[] = {{0, 5, false}, {5, 0, false}, {-1, 5, false}, {8193, 1, false}, {1, 8193, false}, {8192, 1, true}};
    for (const auto& c : cases) {
        // The old contents must be gone after a refusal, so that a caller can't take them for a
        // new picture.
        Bytes out = {1, 2, 3};
        EXPECT_EQ(qvcap::jpeg_encode(px.data(), c.w, c.h, 60, out), c.ok) << c.w << "x" << c.h;
        if (!c.ok) {
            EXPECT_TRUE(out.empty());
        } else {
            auto d = qvtest::libjpeg_decode(out);
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.width, 8192);
            EXPECT_EQ(d.height, 1);
        }
    }
    Bytes out = {1};
    EXPECT_FALSE(qvcap::jpeg_encode(nullptr, 4, 4, 60, out));
    EXPECT_TRUE(out.empty());
}

// Both buffers must have the same size and must not be empty, as b is indexed by the length of a.
// The differences are taken as int, so they can be negative without wrapping. An error of 1 in
// every byte gives about 48 dB.
double psnr(const Bytes& a, const Bytes& b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * static_cast<double>(a[i] - b[i]);
    double mse = se / static_cast<double>(a.size());
    // Equal pictures have no error to divide by; 99 stands in for the infinite result and passes
    // any threshold used here.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Jpeg, RandomPicturesDecodeBack) {
    std::mt19937 rng(1234);
    // Pictures smaller than one 16x16 unit, single rows and columns, sizes that leave a unit
    // partly filled, and 64x48, which fills whole units.
    const int sizes[][2] = {{1, 1}, {17, 9}, {33, 1}, {1, 40}, {64, 48}, {320, 180}, {123, 77}};
    for (auto& s : sizes) {
        const int w = s[0], h = s[1];
        // Colour constant over 2x2 pixel groups, so 4:2:0 loses nothing, and
        // quantisers of 1: only rounding is left.
        Bytes px(static_cast<std::size_t>(3 * w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Clearing the lowest bit gives all four pixels of a 2x2 group the same
                    // coordinates: x = 2 and x = 3 both use 2. The chroma mean of a group is then
                    // the chroma of each of its pixels.
                    const int gy = y & ~1, gx = x & ~1;
                    // A colour computed from the position draws nothing from rng, so the smooth
                    // pictures below don't depend on it. The product wraps modulo 2^32, which is
                    // defined for unsigned values, and its top byte is used.
                    std::uint32_t hsh = static_cast<std::uint32_t>((gy * 7919 + gx) * 3 + c) * 2654435761U ^ 1234U;
                    px[static_cast<std::size_t>((y * w + x) * 3 + c)] = static_cast<std::uint8_t>(hsh >> 24);
                }
        Bytes out;
        ASSERT_TRUE(qvcap::jpeg_encode(px.data(), w, h, 100, out));
        auto d = qvtest::libjpeg_decode(out);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.width, w);
        ASSERT_EQ(d.height, h);
        int worst = 0;
        for (std::size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs(px[i] - d.rgb[i]));
        // Colour conversion, transform and their inverses each round; four levels is the room
        // given to all of them together.
        EXPECT_LE(worst, 4) << w << "x" << h;

        // A smooth random picture at the preview quality: about as close as
        // libjpeg-turbo's own encoding of it.
        Bytes smooth(static_cast<std::size_t>(3 * w * h));
        // For each colour channel: the frequency and phase of a wave along x, then the same along
        // y. The sum stays between 7.5 and 247.5, so the cast to a byte can't overflow.
        double f[3][4];
        for (auto& row : f)
            for (auto& v : row) v = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    smooth[static_cast<std::size_t>((y * w + x) * 3 + c)] = static_cast<std::uint8_t>(
                        127.5 + 60 * std::sin(x * f[c][0] * 0.3 + f[c][1] * 6) + 60 * std::cos(y * f[c][2] * 0.3 + f[c][3] * 6));
        ASSERT_TRUE(qvcap::jpeg_encode(smooth.data(), w, h, 60, out));
        auto ours = qvtest::libjpeg_decode(out);
        auto theirs = qvtest::libjpeg_decode(qvtest::libjpeg_encode(smooth.data(), w, h, 60));
        ASSERT_TRUE(ours.ok && theirs.ok);
        // 30 dB is a mean squared error of about 65, or roughly 8 levels per byte. The second
        // check compares with libjpeg-turbo on the same picture and allows 1 dB less.
        EXPECT_GT(psnr(smooth, ours.rgb), 30.0) << w << "x" << h;
        EXPECT_GT(psnr(smooth, ours.rgb), psnr(smooth, theirs.rgb) - 1.0) << w << "x" << h;
    }
}

TEST(Jpeg, EveryFFInTheScanIsStuffed) {
    // Noise with divisors of 1 makes a long scan in which 0xFF bytes turn up often.
    std::mt19937 rng(99);
    Bytes px(3 * 96 * 64);
    for (auto& v : px) v = static_cast<std::uint8_t>(rng());
    Bytes out;
    ASSERT_TRUE(qvcap::jpeg_encode(px.data(), 96, 64, 100, out));
    std::vector<Segment> segs;
    Bytes scan;
    ASSERT_TRUE(split(out, segs, scan));
    int stuffed = 0;
    for (std::size_t i = 0; i < scan.size(); ++i) {
        if (scan[i] != 0xFF) continue;
        // A trailing 0xFF would run into the end marker, and it would make the next line read past
        // the scan.
        ASSERT_LT(i + 1, scan.size()) << "0xFF at the end of the scan";
        EXPECT_EQ(scan[i + 1], 0x00) << "at " << i;
        ++stuffed;
        // Steps over the stuffed zero, which belongs to the 0xFF just checked.
        ++i;
    }
    // Without a minimum, a scan that held no 0xFF would pass with nothing checked.
    EXPECT_GT(stuffed, 10);
    EXPECT_EQ(out[out.size() - 2], 0xFF);
    EXPECT_EQ(out[out.size() - 1], 0xD9);
    auto d = qvtest::libjpeg_decode(out);
    EXPECT_TRUE(d.ok) << d.error;
}

// A 4x4 noise picture whose coded data ends in one code bit followed by seven
// 1 bits of padding: the padded last byte is 0xFF and must be stuffed too.
TEST(Jpeg, PaddedLastByteIsStuffed) {
    // The pixels are chosen for the exact bits this encoder produces. A change that alters a
    // coefficient can move the end of the scan, and the byte check below then fails although
    // stuffing still works; a new picture is needed in that case.
    const Bytes px = {195, 84,  241, 105, 133, 218, 136, 83,  104, 191, 48,  109, 85, 60,  177, 115,
                      202, 155, 108, 13,  137, 61,  143, 93,  98,  59,  18,  14,  102, 93, 184, 9,
                      51,  196, 181, 53,  71,  59,  170, 105, 154, 66,  102, 9,   229, 125, 238, 81};
    Bytes out;
    ASSERT_TRUE(qvcap::jpeg_encode(px.data(), 4, 4, 100, out));
    ASSERT_GE(out.size(), 4u);
    // The stuffed pair FF 00, then the end marker FF D9.
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes({0xFF, 0x00, 0xFF, 0xD9}));
    auto d = qvtest::libjpeg_decode(out);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 4);
}

// Row and column count 8x8 blocks in the component's own grid. The 32x16 picture has 4 x 2
// luminance blocks but only 2 x 1 in each chroma component.
struct RefBlock {
    int component, row, col;
    // For example 0x40000 has bit 18 set, which is row 2, column 2 of the block.
    std::uint64_t near_tie;  // natural-order places that may round either way
    std::array<int, 64> coef;
};

// The 32x16 picture of jpeg_coefficients.py. Colour changes from pixel to
// pixel inside every 2x2 group, so each chroma value depends on all four.
std::array<std::uint8_t, 3> ref_pixel(int x, int y) {
    // The sums pass 255 and wrap, which adds sharp edges. Pixel (1, 0) is 109, 67, 51. The table
    // below belongs to exactly these formulas, so neither can be changed alone.
    return {static_cast<std::uint8_t>((x * 29 + y * 13 + ((x + y) % 2) * 80) % 256),
            static_cast<std::uint8_t>((x * 7 + y * 31 + (x % 2) * 60) % 256),
            static_cast<std::uint8_t>((x * 11 + y * 15 + (y % 2) * 70 + 40) % 256)};
}

// The twelve blocks cover the whole picture: eight of luminance and two of each chroma component,
// for quality 75.
const RefBlock kRefBlocks[] = {
// Generated by jpeg_coefficients.py: component, block row, block column, the
// places within 0.02 of a rounding tie (bit k for natural index k), then the
// 64 quantised coefficients in natural order.
{0, 0, 0, 0x0000000000040000ULL, {2, -3, -18, 0, -3, -1, 0, -1, -25, -30, 2, -2, 2, -2, 0, -5, -24, 10, 1, 1, 0, 0, 1, 3, 2, 1, -2, 2, -3, 1, -2, -1, -3, -2, 0, -1, 2, 0, 1, 0, 1, -1, 1, 0, -1, 0, -1, 1, -1, 1, -2, 1, -1, 1, 1, -1, 0, -1, 1, -1, 0, 0, -2, 0}},
{0, 0, 1, 0x0000000000000000ULL, {-1, -3, -7, 6, -3, 1, -1, 0, 19, -12, -3, 0, -1, -1, 0, -2, -21, -6, 6, -3, 3, 1, 1, -4, -1, 3, 3, 2, 1, 1, 0, 5, -3, 4, -2, 1, -2, 0, 0, -1, -1, 3, 0, 1, 1, 0, 0, -2, 1, -2, -1, 0, 0, 0, 1, 1, 0, 0, 1, 0, -1, 0, -1, -1}},
{0, 0, 2, 0x0000040000000000ULL, {0, -11, -3, 0, 0, 1, 0, -1, 21, 9, 6, 2, 0, 1, -2, 1, 15, -10, 1, -3, 1, -3, 0, -6, -13, -4, 2, -2, 0, -1, 2, -3, 1, 0, 2, 0, 0, 1, 2, 2, -2, -1, -1, 1, 0, 1, -1, 1, -1, 2, 0, 0, 1, 0, 0, 0, -1, 3, 0, 0, 0, 1, 0, -1}},
{0, 0, 3, 0x0080040018200008ULL, {-1, -9, 2, -2, -1, 0, 0, 0, -10, 16, 6, -1, 0, 3, -1, 5, 20, 7, -4, -3, 0, 0, -1, 2, 4, -1, -6, 0, 0, 1, -2, 0, 0, 2, -1, -1, 0, 0, -1, -1, 0, 0, -1, -1, 0, 0, 0, -2, 0, 2, 1, -1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, -1}},
{0, 1, 0, 0x0000000440000000ULL, {-4, 8, 11, 2, -1, 0, -1, 1, -16, 0, 1, -3, 6, -1, 2, -5, -12, 4, 6, 3, 0, 0, 0, 5, 4, 7, 3, 3, 0, 1, 1, -1, 2, -4, 2, 0, 1, 0, 0, 0, 0, 2, 1, 1, 0, -1, 0, 0, 2, 0, -1, 1, 0, -1, 0, 0, 1, 0, 0, -1, 0, -1, 1, 1}},
{0, 1, 1, 0x0000200010000000ULL, {1, 4, 6, -4, 1, 1, -1, 0, 11, -10, -8, -1, -1, -1, -1, -4, -21, -7, 5, 0, -1, 0, 2, -2, -1, 6, -2, 0, 0, 2, -1, 4, 1, -1, -1, 0, 0, -1, -2, -1, -1, -1, 2, -1, 1, 1, 1, 0, 0, -2, 0, 1, 0, 0, -1, 1, -1, 1, 0, -1, 0, -1, 0, 1}},
{0, 1, 2, 0x0020000000000000ULL, {-1, 10, -3, -5, 1, 1, -1, -1, 27, 0, -9, -2, -2, 1, -1, 1, 9, -17, 1, -1, 1, -1, -2, -5, -14, -5, 5, -1, 0, -1, 1, -1, -1, 0, 1, 1, 0, 1, 1, 2, 0, -1, -2, 0, 0, 0, -1, 1, -3, 1, 0, -1, 1, 1, -2, -1, 1, 1, 0, -1, 0, -1, 0, 0}},
{0, 1, 3, 0x0204001104100100ULL, {-3, 7, -9, 2, 2, 0, 1, 0, 3, 10, -8, 6, 0, 2, 0, 5, 23, -7, -4, 1, -1, 0, -2, 1, 2, -5, -3, -2, -3, 0, -1, -3, 1, 2, 1, 0, 0, 1, -1, -3, 1, 2, 0, 1, -1, 0, 0, -1, 3, 1, -2, 0, 0, 0, 0, -1, 1, 0, -1, -1, 0, -2, -1, 1}},
{1, 0, 0, 0x0000100800000000ULL, {0, 1, 0, 0, 0, 0, 0, 0, 4, 6, -6, 0, 1, 0, 0, 0, 2, -4, 0, 0, 0, 0, 0, 0, -1, 2, 0, 0, 0, 0, 0, 0, 1, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 1, -1, 0, 0, -1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
{1, 0, 1, 0x0000000001000000ULL, {1, 0, 0, 0, 0, 0, 0, 0, -2, -9, 1, 1, 0, 0, 0, 0, -3, -1, 2, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
{2, 0, 0, 0x0800000002000200ULL, {0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 2, -1, -1, 0, 0, 0, -2, 0, 0, -1, 1, 0, 0, 1, 0, 3, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, 0}},
{2, 0, 1, 0x0000040000082000ULL, {1, 0, 1, 0, 0, 0, 0, 0, -2, -5, 0, -2, 0, 1, 0, 0, 1, 0, -1, 0, 1, 0, 0, 0, -1, -2, 1, 1, 0, 0, 0, -1, -1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// Colour conversion, 2x2 chroma means, DCT and rounding together, pinned by
// coefficients computed outside the product (jpeg_coefficients.py).
TEST(Jpeg, CoefficientsMatchIndependentComputation) {
    Bytes px;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            const auto p = ref_pixel(x, y);
            px.insert(px.end(), p.begin(), p.end());
        }
    Bytes out;
    // The size and the quality must be those the table was computed for, since the divisors are
    // already applied to its numbers.
    ASSERT_TRUE(qvcap::jpeg_encode(px.data(), 32, 16, 75, out));
    const auto c = qvtest::libjpeg_coefficients(out);
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.components.size(), 3u);
    for (const auto& ref : kRefBlocks) {
        const auto& comp = c.components[static_cast<std::size_t>(ref.component)];
        const auto& got = comp.blocks[static_cast<std::size_t>(ref.row * comp.blocks_wide + ref.col)];
        for (int k = 0; k < 64; ++k) {
            const int want = ref.coef[static_cast<std::size_t>(k)];
            const int have = got[static_cast<std::size_t>(k)];
            // One step either way is allowed just at the marked places; everywhere else the
            // coefficient must be equal.
            const int slack = (ref.near_tie >> k) & 1U ? 1 : 0;
            EXPECT_LE(std::abs(have - want), slack)
                << "component " << ref.component << " block " << ref.row << "," << ref.col << " index " << k;
        }
    }
}

// The encoder's definition in double precision, for pictures of any size:
// quantised coefficients per component, blocks row by row, natural order.
std::vector<std::vector<std::array<int, 64>>> reference_coefficients(const Bytes& rgb, int w, int h, int quality) {
    // The divisors come from the encoder's own function, so a wrong table would not show in this
    // comparison; the QuantisationTables test is what checks them.
    std::uint8_t qt[2][64];
    qvcap::jpeg_quant_table(0, quality, qt[0]);
    qvcap::jpeg_quant_table(1, quality, qt[1]);
    // Maps a place in zigzag order to its natural index: place 2 is index 8, the first column of
    // row 1.
    static const int zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                               41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                               30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    double div[2][64];
    // The tables arrive in zigzag order while the transform works in natural order, so entry 2
    // goes to div[t][8].
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 64; ++k) div[t][zz[k]] = qt[t][k];
    // Rounded up to whole 16x16 units: 17x9 becomes 32x16.
    const int mw = (w + 15) / 16 * 16, mh = (h + 15) / 16 * 16;
    std::vector<double> plane[3];
    for (auto& p : plane) p.resize(static_cast<std::size_t>(mw * mh));
    for (int y = 0; y < mh; ++y)
        for (int x = 0; x < mw; ++x) {
            // Positions beyond the picture read its last column or row: at width 17, columns 17 to
            // 31 repeat column 16.
            const std::uint8_t* p = &rgb[static_cast<std::size_t>((std::min(y, h - 1) * w + std::min(x, w - 1)) * 3)];
            const double r = p[0], g = p[1], b = p[2];
            const auto i = static_cast<std::size_t>(y * mw + x);
            // Luminance is shifted down by 128 to centre it on zero. The chroma formulas leave out
            // their usual offset of 128, as the same shift would take it away again.
            plane[0][i] = 0.299 * r + 0.587 * g + 0.114 * b - 128;
            plane[1][i] = -0.168736 * r - 0.331264 * g + 0.5 * b;
            plane[2][i] = 0.5 * r - 0.418688 * g - 0.081312 * b;
        }
    const double pi = 3.14159265358979323846;
    // The transform written out as its plain sum over all 64 samples for each coefficient, slow
    // but with no shortcut to get wrong. The factors sqrt(1/8) and 1/2 make a flat block of 127
    // give a DC of 127 * 8 = 1016.
    auto transform = [&](const double in[64], const double* d) {
        std::array<int, 64> q{};
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                double s = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        s += (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * pi / 16) *
                             (v == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * y + 1) * v * pi / 16) * in[y * 8 + x];
                // Rounded before the cast, which would otherwise cut towards zero; halves go away
                // from zero.
                q[static_cast<std::size_t>(v * 8 + u)] = static_cast<int>(std::round(s / d[v * 8 + u]));
            }
        return q;
    };
    std::vector<std::vector<std::array<int, 64>>> out(3);
    double block[64];
    // Luminance blocks are listed row by row across the whole picture, not in the order of coding
    // units, so the caller can turn an index into row and column.
    for (int by = 0; by < mh / 8; ++by)
        for (int bx = 0; bx < mw / 8; ++bx) {
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) block[y * 8 + x] = plane[0][static_cast<std::size_t>((by * 8 + y) * mw + bx * 8 + x)];
            out[0].push_back(transform(block, div[0]));
        }
    for (int c = 1; c < 3; ++c)
        for (int by = 0; by < mh / 16; ++by)
            for (int bx = 0; bx < mw / 16; ++bx) {
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        // The top left pixel of a 2x2 group: block column 1 and x = 3 start at
                        // pixel column 16 + 6 = 22. Both sides of the plane are multiples of 16,
                        // so the neighbours to the right and below exist.
                        const auto i = static_cast<std::size_t>((by * 16 + 2 * y) * mw + bx * 16 + 2 * x);
                        block[y * 8 + x] = (plane[c][i] + plane[c][i + 1] + plane[c][i + static_cast<std::size_t>(mw)] +
                                            plane[c][i + static_cast<std::size_t>(mw) + 1]) / 4;
                    }
                out[static_cast<std::size_t>(c)].push_back(transform(block, div[1]));
            }
    return out;
}

// Random pictures of awkward sizes (edges repeated into partial units), in
// both input layouts: every coefficient within one of the double-precision
// reference, and only the odd one off by that much.
TEST(Jpeg, RandomPicturesStayWithinOneOfDoublePrecision) {
    std::mt19937 rng(2024);
    const int sizes[][2] = {{1, 1}, {17, 9}, {33, 20}, {64, 48}, {45, 70}};
    // Counted over all pictures and qualities: the 1x1 picture has at most 384 coefficients, where
    // a single one off would already break a limit of two in ten thousand.
    int all_off = 0, all_total = 0;
    for (auto& s : sizes) {
        const int w = s[0], h = s[1];
        Bytes rgb(static_cast<std::size_t>(w * h * 3));
        for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
        // The same pixels as B8G8R8A8 rows with 8 spare bytes at each row's end.
        const std::size_t pitch = static_cast<std::size_t>(w) * 4 + 8;
        // The spare bytes hold 0xAB, so an encoder that stepped by the width instead of the pitch
        // would take them for pixels and give another file.
        Bytes bgra(pitch * static_cast<std::size_t>(h), 0xAB);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = &rgb[static_cast<std::size_t>((y * w + x) * 3)];
                std::uint8_t* q = &bgra[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4];
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                q[3] = static_cast<std::uint8_t>(rng());  // alpha is ignored
            }
        for (int quality : {50, 95}) {
            Bytes out, from_bgra;
            ASSERT_TRUE(qvcap::jpeg_encode(rgb.data(), w, h, quality, out));
            ASSERT_TRUE(qvcap::jpeg_encode_bgra(bgra.data(), pitch, w, h, quality, from_bgra));
            // Equal files mean that the coefficient checks below, made on the RGB result, hold for
            // the BGRA input as well.
            EXPECT_EQ(from_bgra, out) << w << "x" << h;
            const auto got = qvtest::libjpeg_coefficients(out);
            ASSERT_TRUE(got.ok) << got.error;
            const auto want = reference_coefficients(rgb, w, h, quality);
            int off = 0, total = 0;
            for (std::size_t c = 0; c < 3; ++c) {
                // libjpeg holds the blocks of whole units only for the
                // luminance; compare the blocks both have, in unit order.
                const auto& comp = got.components[c];
                // Blocks per row in the reference: two per unit for luminance and one for chroma.
                // Width 45 makes three units, so 6 and 3.
                const int wide = c == 0 ? (w + 15) / 16 * 2 : (w + 15) / 16;
                ASSERT_EQ(want[c].size(), static_cast<std::size_t>(wide * (c == 0 ? (h + 15) / 16 * 2 : (h + 15) / 16)));
                for (std::size_t b = 0; b < want[c].size(); ++b) {
                    // The index is split with the reference's row length, then joined again with
                    // the decoder's, as the two can differ.
                    const int row = static_cast<int>(b) / wide, col = static_cast<int>(b) % wide;
                    // At width 17 the reference has four luminance blocks per row, the last of
                    // them made of repeated edge pixels alone. Where the decoder's grid lacks such
                    // a block there is nothing to compare.
                    if (row >= comp.blocks_high || col >= comp.blocks_wide) continue;
                    const auto& have = comp.blocks[static_cast<std::size_t>(row * comp.blocks_wide + col)];
                    for (std::size_t k = 0; k < 64; ++k) {
                        const int d = std::abs(have[k] - want[c][b][k]);
                        ASSERT_LE(d, 1) << w << "x" << h << " q" << quality << " component " << c << " block " << b
                                        << " index " << k;
                        // The assertion above leaves d at 0 or 1, so the sum is the number of
                        // coefficients that are off.
                        off += d;
                        ++total;
                    }
                }
            }
            all_off += off;
            all_total += total;
        }
    }
    // The encoder's fixed-point DCT lands on the double-precision value all
    // but about two times in ten thousand; a wrong constant moves far more.
    EXPECT_LE(all_off * 10000, all_total * 2) << all_off << " of " << all_total << " off by one";
    // A row of 8 pixels takes 32 bytes, so a pitch of 31 is refused, and the old byte in out has
    // to be cleared as in SizeLimits.
    Bytes out = {1};
    Bytes px(4 * 8, 0);
    EXPECT_FALSE(qvcap::jpeg_encode_bgra(px.data(), 4 * 8 - 1, 8, 1, 60, out));  // pitch shorter than a row
    EXPECT_TRUE(out.empty());
}

}  // namespace
