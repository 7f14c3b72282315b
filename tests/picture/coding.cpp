// Decoding chosen pictures and coding the prepared JPEG: the in-memory
// stream's results, transparency flattening, container and size refusals,
// corrupt files, and JPEGs that decode back.
#include <gtest/gtest.h>
#include <png.h>

#include "platform/images/images.h"
#include "remote/picture/mem_stream.h"
#include "remote/picture/picture_coding.h"
#include "tests/capture/support/libjpeg.h"
#include "tests/picture/support/png_file.h"
#include "tests/picture/support/raw_pictures.h"

namespace {

using namespace qvbrbwic;
using qvremote::BgraImage;

// The pointer is a view of the string's own buffer, so the string has to stay alive and unchanged
// for as long as the result is used.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The background is passed in the order blue, green, red (43, 32, 22), matching the pixel layout
// the tests expect back. The two null pointers leave out the reported width and height, and the
// last argument caps the pixel count: 16,000,000 here, far above what these small pictures need.
bool decode(const std::string& file, BgraImage& out, std::uint32_t max_side = 8192, bool png = true) {
    return qvremote::wic_decode_picture(u8(file), file.size(), max_side, max_side, png, 43, 32, 22, out, nullptr,
                                        nullptr, 16000000);
}

std::string jpeg_file(int w, int h) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    // The values step by 7 and wrap at 256, so the picture has detail in it: byte 36 is 252 and
    // byte 37 is 3.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
    const auto v = qvtest::libjpeg_encode(rgb.data(), w, h, 90);
    return std::string(v.begin(), v.end());
}

TEST(MemStream, ResultsOfEveryOperation) {
    MemStream s;
    // Starting at 99 makes the later check for 0 meaningful: the read itself has to write the
    // count, even when it delivers nothing.
    std::uint32_t n = 99;
    char buf[8];
    EXPECT_EQ(s.Read(buf, 4, &n), s_false);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s.Write("abcdef", 6, &n), s_ok);
    EXPECT_EQ(n, 6u);
    std::uint64_t pos = 0;
    // Origin 1 counts from the current position, so 6 - 2 gives 4.
    EXPECT_EQ(s.Seek(-2, 1, &pos), s_ok);
    EXPECT_EQ(pos, 4u);
    // Only two bytes remain after position 4. A short read still delivers them and reports
    // s_false, with the true count in n.
    EXPECT_EQ(s.Read(buf, 8, &n), s_false);
    EXPECT_EQ(std::string(buf, n), "ef");
    // Three refusals follow: a target before the start, an origin that does not exist, and a
    // target one past the cap. The check after them shows that a refused seek leaves the position
    // at 6.
    EXPECT_EQ(s.Seek(-1, 0, &pos), stg_e_invalidfunction);
    EXPECT_EQ(s.Seek(0, 3, &pos), stg_e_invalidfunction);
    EXPECT_EQ(s.Seek(static_cast<std::int64_t>(mem_stream_cap) + 1, 0, &pos), stg_e_invalidfunction);
    EXPECT_EQ(s.position(), 6u);
    EXPECT_EQ(s.SetSize(2), s_ok);
    EXPECT_EQ(s.position(), 6u);  // the position stays where it was
    // The size is 2 and the position 6, so this write has to fill the gap: bytes 2 to 5 become
    // zero, "x" lands at index 6 and the size becomes 7.
    EXPECT_EQ(s.Write("x", 1, &n), s_ok);
    EXPECT_EQ(s.data(), (std::vector<std::uint8_t>{'a', 'b', 0, 0, 0, 0, 'x'}));
    // Seeking to the cap itself is allowed, because a seek stores nothing. Writing even one byte
    // from there would pass the cap and is refused.
    EXPECT_EQ(s.Seek(static_cast<std::int64_t>(mem_stream_cap), 0, &pos), s_ok);
    EXPECT_EQ(s.Write("y", 1, &n), stg_e_mediumfull);
    EXPECT_EQ(s.SetSize(mem_stream_cap + 1), stg_e_mediumfull);
    StreamStat st;
    EXPECT_EQ(s.Stat(nullptr), stg_e_invalidpointer);
    EXPECT_EQ(s.Stat(&st), s_ok);
    EXPECT_EQ(st.type, 2u);
    // Still 7: neither the seek far past the end nor the refused write and resize changed the
    // stored data.
    EXPECT_EQ(st.size, 7u);
    EXPECT_EQ(s.CopyTo(), e_notimpl);
    EXPECT_EQ(s.Revert(), e_notimpl);
    EXPECT_EQ(s.Clone(), e_notimpl);
    EXPECT_EQ(s.LockRegion(), stg_e_invalidfunction);
    EXPECT_EQ(s.Commit(), s_ok);
}

TEST(PictureCoding, TransparencyIsFlattenedOntoTheBackground) {
    // The three pixels are fully transparent, half transparent white and opaque red. For the
    // middle one, alpha 128 gives blue (255 * 128 + 43 * 127) / 255 = 149.4, stored as 149. Green
    // comes to 143.9 and red to 139.0, stored as 144 and 139, so the result is rounded to nearest.
    // The output alpha is 255 even where the source was transparent.
    const std::string png = qvtest::png_rgba(3, 1, {200, 100, 50, 0, 255, 255, 255, 128, 255, 0, 0, 255});
    BgraImage img;
    std::uint32_t w = 0, h = 0;
    // Called directly rather than through decode(), which passes null for the width and height
    // that are checked here.
    ASSERT_TRUE(qvremote::wic_decode_picture(u8(png), png.size(), 8192, 8192, true, 43, 32, 22, img, &w, &h, 16000000));
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{43, 32, 22, 255, 149, 144, 139, 255, 0, 0, 255, 255}));
}

// Every kind of PNG comes out as straight BGRA, flattened onto the background.
TEST(PictureCoding, PngColourTypes) {
    const std::uint8_t gray[3] = {0, 128, 255};
    // Pairs of gray and alpha: white with alpha 0 has to vanish into the background, and gray 100
    // with alpha 255 has to stay as it is.
    const std::uint8_t gray_alpha[4] = {255, 0, 100, 255};
    const std::uint8_t rgb[3] = {10, 20, 30};
    // Only the extremes 0 and 65535 appear, since they become 0 and 255 under a linear or a
    // gamma-encoded reading alike. How middle values are treated is left to the next test.
    const std::uint16_t linear16[6] = {65535, 0, 0, 0, 0, 65535};
    // Two RGBA entries, opaque red and blue with alpha 0. The second has to come out as
    // background, which shows that transparency held in the palette is honoured.
    const std::uint8_t palette[8] = {255, 0, 0, 255, 0, 0, 255, 0};
    const std::uint8_t indices[2] = {0, 1};
    struct Case {
        const char* what;
        std::string png;
        std::vector<std::uint8_t> bgra;
    };
    for (const Case& c : std::vector<Case>{
             {"gray", qvtest::png_format(3, 1, PNG_FORMAT_GRAY, gray),
              {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
             {"gray and alpha", qvtest::png_format(2, 1, PNG_FORMAT_GA, gray_alpha), {43, 32, 22, 255, 100, 100, 100, 255}},
             {"rgb", qvtest::png_format(1, 1, PNG_FORMAT_RGB, rgb), {30, 20, 10, 255}},
             {"16-bit", qvtest::png_format(2, 1, PNG_FORMAT_LINEAR_RGB, linear16), {0, 0, 255, 255, 255, 0, 0, 255}},
             {"palette with transparency", qvtest::png_format(2, 1, PNG_FORMAT_RGBA_COLORMAP, indices, palette, 2),
              {0, 0, 255, 255, 43, 32, 22, 255}},
         }) {
        BgraImage img;
        // An empty string means the helper wrote no PNG. Checking it first keeps a helper failure
        // from looking like a decoder failure.
        ASSERT_FALSE(c.png.empty()) << c.what;
        ASSERT_TRUE(decode(c.png, img)) << c.what;
        EXPECT_EQ(img.pixels, c.bgra) << c.what;
    }
}

// Samples are converted as stored, whatever the depth or a gamma chunk says:
// no colour management.
TEST(PictureCoding, PngSamplesAreConvertedAsStored) {
    struct Case {
        const char* what;
        std::string png;
        std::vector<std::uint8_t> bgra;
    };
    // Both bytes of each 16-bit sample are equal, so taking the high byte or dividing by 257 gives
    // the same answer: 0x8080 becomes 128 and 0x4040 becomes 64. Treating the samples as linear
    // light and converting them to sRGB would turn 128 into about 188, so colour management
    // creeping in would show clearly. The expected bytes are in blue, green, red order, which is
    // why 128, 32, 192 reads back as 192, 32, 128.
    for (const Case& c : std::vector<Case>{
             {"16-bit rgb, no gamma chunk",
              qvtest::png_samples(2, 1, 16, PNG_COLOR_TYPE_RGB, {0x8080, 0x8080, 0x8080, 0xFFFF, 0x4040, 0x0000}),
              {128, 128, 128, 255, 0, 64, 255, 255}},
             {"16-bit gray and alpha, no gamma chunk",
              qvtest::png_samples(2, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, {0x8080, 0xFFFF, 0xFFFF, 0x0000}),
              {128, 128, 128, 255, 43, 32, 22, 255}},
             {"16-bit rgb, linear gamma chunk",
              qvtest::png_samples(1, 1, 16, PNG_COLOR_TYPE_RGB, {0x8080, 0x2020, 0xC0C0}, 1.0),
              {192, 32, 128, 255}},
             {"8-bit rgb, linear gamma chunk", qvtest::png_samples(1, 1, 8, PNG_COLOR_TYPE_RGB, {128, 32, 192}, 1.0),
              {192, 32, 128, 255}},
         }) {
        BgraImage img;
        ASSERT_FALSE(c.png.empty()) << c.what;
        ASSERT_TRUE(decode(c.png, img)) << c.what;
        EXPECT_EQ(img.pixels, c.bgra) << c.what;
    }
}

// CMYK and YCCK JPEGs as image editors write them (Adobe marker, inks stored
// inverted) come out as the plain conversion: R = (255 - C)(255 - K) / 255,
// G and B the same from M and Y.
TEST(PictureCoding, CmykJpegsAreConverted) {
    // Four 16 x 16 patches, inks C, M, Y, K: none, cyan, half black, magenta and yellow.
    const std::uint8_t inks[4][4] = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 128}, {0, 255, 255, 0}};
    // Worked from the formula above, in blue, green, red order. Cyan alone gives R = 0 and G = B =
    // 255. Half black gives 255 * (255 - 128) / 255 = 127 in each channel.
    const std::uint8_t bgr[4][3] = {{255, 255, 255}, {255, 255, 0}, {127, 127, 127}, {0, 0, 255}};
    const int w = 64, h = 16;
    // Four ink bytes per pixel, the same total as the decoded BGRA, so this size also serves below
    // to check the size of the output.
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k) stored[(static_cast<std::size_t>(y) * w + x) * 4 + k] = 255 - inks[x / 16][k];
    for (const bool ycck : {false, true}) {
        SCOPED_TRACE(ycck ? "YCCK" : "CMYK");
        const std::string jpeg = qvtest::jpeg_cmyk(w, h, stored, ycck);
        BgraImage img;
        ASSERT_TRUE(decode(jpeg, img));
        ASSERT_EQ(img.width, w);
        ASSERT_EQ(img.pixels.size(), stored.size());
        for (int patch = 0; patch < 4; ++patch) {
            // Samples the centre of each patch, row 8 and column patch * 16 + 8, for example
            // column 40 for the third. Near a patch edge, lossy coding could mix in the
            // neighbouring colour.
            const std::uint8_t* px = &img.pixels[(static_cast<std::size_t>(8) * w + patch * 16 + 8) * 4];
            // JPEG is lossy, so the colours get a tolerance of 3. Alpha is not stored in the file
            // and has to be exactly 255.
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], bgr[patch][k], 3) << "patch " << patch << " channel " << k;
            EXPECT_EQ(px[3], 255);
        }
    }
}

TEST(PictureCoding, RefusesOtherContainersAndSizes) {
    const std::string png = qvtest::png_rgba(2, 2, std::vector<std::uint8_t>(16, 9));
    BgraImage img;
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The closing IEND chunk takes 12 bytes, so cutting 20 also removes 8 bytes of what comes
    // before it.
    std::string truncated = png.substr(0, png.size() - 20);
    std::string bad_marker = jpeg_file(16, 16);
    bad_marker[bad_marker.size() / 2] = '\xFF';
    bad_marker[bad_marker.size() / 2 + 1] = '\x02';  // a marker no JPEG has
    std::string bomb = png;
    // The width starts at byte 16, after the 8-byte signature and the chunk's 4-byte length and
    // 4-byte type. It is stored high byte first, so 0x00007FFF reads as 32767.
    bomb[16] = 0, bomb[17] = 0, bomb[18] = 0x7F, bomb[19] = 0xFF;  // IHDR width 32767 (CRC left alone)
    for (const Case& c : std::vector<Case>{
             {"gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00"},
             {"tiff", std::string("II*\0\x08\0\0\0\0\0\0\0", 12)},
             {"bmp", "BM" + std::string(60, '\0')},
             {"seven bytes", png.substr(0, 7)},
             {"truncated png", truncated},
             {"jpeg with a bad marker", bad_marker},
             {"png with a broken header", bomb},
         }) {
        EXPECT_FALSE(decode(c.bytes, img)) << c.what;
        // A refusal has to leave no pixels behind, so that a caller cannot pick up a partly
        // decoded picture.
        EXPECT_TRUE(img.pixels.empty()) << c.what;
    }
    EXPECT_FALSE(decode(png, img, 8192, false)) << "PNG not allowed";
    // The maximum side is inclusive: 64 passes here and 65 fails on the next line.
    EXPECT_TRUE(decode(jpeg_file(64, 8), img, 64));
    EXPECT_FALSE(decode(jpeg_file(65, 8), img, 64)) << "one pixel wider than the maximum";
    // The picture has 2 * 2 = 4 pixels, one more than the cap of 3, while its sides are far below
    // their limits.
    EXPECT_FALSE(qvremote::wic_decode_picture(u8(png), png.size(), 8192, 8192, true, 0, 0, 0, img, nullptr, nullptr, 3));
}

TEST(PictureCoding, JpegsDecodeBackAndQualityCounts) {
    std::vector<std::uint8_t> one;
    const std::uint8_t px[4] = {10, 200, 30, 255};
    ASSERT_TRUE(qvremote::wic_encode_jpeg(px, 1, 1, 0.8f, one));
    const auto d = qvtest::libjpeg_decode(one);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 1);
    EXPECT_EQ(d.height, 1);
    // Green is the middle byte in both BGRA and RGB, so the comparison needs no channel swap. The
    // tolerance of 6 covers the loss from coding.
    EXPECT_NEAR(d.rgb[1], 200, 6);

    // Noise codes smaller at a lower quality; our decoder reads our encoder's output.
    BgraImage noise{97, 61, std::vector<std::uint8_t>(97 * 61 * 4)};
    std::uint32_t seed = 1;
    // A linear congruential generator with a fixed seed, so each run codes the same noise. The
    // unsigned arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such
    // a generator repeat quickly. The first state is 1103527590, which gives 65.
    for (auto& b : noise.pixels) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    std::vector<std::uint8_t> hi, lo;
    ASSERT_TRUE(qvremote::wic_encode_jpeg(noise.pixels.data(), 97, 61, 0.88f, hi));
    ASSERT_TRUE(qvremote::wic_encode_jpeg(noise.pixels.data(), 97, 61, 0.70f, lo));
    EXPECT_LT(lo.size(), hi.size());
    BgraImage back;
    ASSERT_TRUE(decode(std::string(hi.begin(), hi.end()), back));
    EXPECT_EQ(back.width, 97);
    EXPECT_EQ(back.height, 61);
    // A zero width is refused, and the output still holding the earlier JPEG has to be emptied as
    // well.
    EXPECT_FALSE(qvremote::wic_encode_jpeg(px, 0, 1, 0.8f, one));
    EXPECT_TRUE(one.empty());
}

// A stream that refuses writes past a few bytes: the encoder reports the failure.
TEST(PictureCoding, AFailedStreamWriteFailsTheEncoding) {
    // Passes the calls on to a MemStream, except for writes that would end past byte 100.
    struct Short final : qvplat::images::Stream {
        MemStream inner;
        std::int32_t read(void* p, std::uint32_t n, std::uint32_t* d) override { return inner.Read(p, n, d); }
        std::int32_t write(const void* p, std::uint32_t n, std::uint32_t* d) override {
            // A block is refused whole, not cut short: with 90 bytes stored, a write of 20 fails
            // and the position stays at 90.
            return inner.position() + n > 100 ? stg_e_mediumfull : inner.Write(p, n, d);
        }
        std::int32_t seek(std::int64_t o, std::uint32_t w, std::uint64_t* p) override { return inner.Seek(o, w, p); }
        std::int32_t size(std::uint64_t* b) override { return inner.size(b); }
    } out;
    // A flat picture is enough, because the tables in a JPEG's header alone take more than 100
    // bytes.
    const std::vector<std::uint8_t> bgr(64 * 64 * 3, 77);
    EXPECT_FALSE(qvplat::images::encode_jpeg(bgr.data(), 64, 64, 0.9f, out));
}

}  // namespace
