// Importing a chosen file: header probing, the limits, the fit, the JPEG
// size budget, the thumbnail and the display name.
#include <gtest/gtest.h>

#include <random>

#include "remote/picture/picture_import.h"
#include "tests/capture/support/libjpeg.h"
#include "tests/picture/support/picture_world.h"
#include "tests/picture/support/png_file.h"

namespace {

using namespace qvremote;

std::string png_of(int w, int h) { return qvtest::png_rgba(w, h, qvtest::thirds_rgba(w, h)); }

qvtest::DecodedJpeg decoded(const std::vector<std::uint8_t>& jpeg) { return qvtest::libjpeg_decode(jpeg); }

TEST(PictureImport, ProbesHeadersOnly) {
    // Starts at a value that is neither 0 (JPEG) nor 1 (PNG), so the probe has to set it.
    int kind = -1;
    std::uint32_t w = 0, h = 0;
    const std::string png = qvtest::png_claiming(20000, 3);
    ASSERT_TRUE(probe_picture_size(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), kind, w, h));
    EXPECT_EQ(kind, 1);
    // The probe reports the claimed size even though the import would refuse so wide a picture.
    // Applying the limits is a separate step.
    EXPECT_EQ(w, 20000u);
    EXPECT_EQ(h, 3u);
    // SOI, an APP0 segment, fill bytes, then SOF0 claiming 9000 x 100: no decoding needed.
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xFF\xC0\x00\x0B\x08\x00\x64\x23\x28\x01\x01\x11\x00", 22);
    // A segment's length counts its own two bytes, so the APP0 length of 4 skips just two more. In
    // SOF0 the height comes before the width: 0x0064 is 100 and 0x2328 is 9000.
    ASSERT_TRUE(probe_picture_size(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size(), kind, w, h));
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(w, 9000u);
    EXPECT_EQ(h, 100u);
    PreparedPicture p;
    // 9000 x 100 is only 900,000 pixels, so it is the limit on the side that refuses it, with the
    // same word as the limit on pixels.
    EXPECT_FALSE(import_picture_bytes(jpeg, p));
    EXPECT_EQ(p.error, "too-many-pixels");
    // The scan begins before a frame header has given a size, so the probe has to give up. The
    // explicit length is needed because the literal contains zero bytes.
    const std::string sos_first("\xFF\xD8\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 12);
    EXPECT_FALSE(probe_picture_size(reinterpret_cast<const std::uint8_t*>(sos_first.data()), sos_first.size(), kind, w, h));
    // The table segment is skipped properly, but the data ends after the first byte of the height.
    // The probe must fail without reading past the end.
    const std::string dht_then_short("\xFF\xD8\xFF\xC4\x00\x04\x00\x00\xFF\xC0\x00\x0B\x08\x00", 14);
    EXPECT_FALSE(probe_picture_size(reinterpret_cast<const std::uint8_t*>(dht_then_short.data()),
                                    dht_then_short.size(), kind, w, h));
}

TEST(PictureImport, RefusalWords) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* word;
    };
    // The size cases sit just past their limits: 8193 is one over the largest side, and 4001 *
    // 4000 = 16,004,000 is over 16,000,000 pixels although both sides are allowed. The cut file
    // keeps 60 bytes, which covers the signature and IHDR (33 bytes), so probing succeeds and only
    // decoding fails.
    for (const Case& c : std::vector<Case>{
             {"seven bytes", png_of(4, 4).substr(0, 7), "not-image"},
             {"not a picture", "hello, this is text", "not-image"},
             {"too wide", qvtest::png_claiming(8193, 1), "too-many-pixels"},
             {"too many pixels", qvtest::png_claiming(4001, 4000), "too-many-pixels"},
             {"zero height", qvtest::png_claiming(10, 0), "too-many-pixels"},
             {"header fine, data cut", png_of(64, 64).substr(0, 60), "decode"},
             {"above 5 MiB", png_of(4, 4) + std::string(5242880, '\0'), "too-big"},
         }) {
        PreparedPicture p;
        EXPECT_FALSE(import_picture_bytes(c.bytes, p)) << c.what;
        EXPECT_EQ(p.error, c.word) << c.what;
        EXPECT_TRUE(p.jpeg.empty()) << c.what;
    }
    // Exactly 5 MiB passes the size check (what follows the picture is not read).
    const std::string png = png_of(4, 4);
    PreparedPicture p;
    // Padding to 5242880 minus the PNG's own size makes the total exactly the limit, which is
    // inclusive.
    EXPECT_TRUE(import_picture_bytes(png + std::string(5242880 - png.size(), '\0'), p)) << p.error;
}

TEST(PictureImport, SmallPictureKeepsItsSizeWithAThumbnail) {
    PreparedPicture p;
    ASSERT_TRUE(import_picture_bytes(png_of(1000, 500), p)) << p.error;
    EXPECT_EQ(p.width, 1000);
    EXPECT_EQ(p.height, 500);
    const auto big = decoded(p.jpeg);
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(big.width, 1000);
    EXPECT_EQ(big.height, 500);
    // Transparent parts show the background colour R, G, B 22, 32, 43.
    const std::uint8_t* px = &big.rgb[(250 * 1000 + 100) * 3];
    EXPECT_NEAR(px[0], 22, 3);
    EXPECT_NEAR(px[1], 32, 3);
    EXPECT_NEAR(px[2], 43, 3);
    const auto thumb = decoded(p.thumbnail);
    ASSERT_TRUE(thumb.ok);
    // The width decides the scale: 640 / 1000 = 0.64, and 500 * 0.64 = 320.
    EXPECT_EQ(thumb.width, 640);
    EXPECT_EQ(thumb.height, 320);
}

TEST(PictureImport, LargePictureIsFittedAndNoiseStaysWithinTheBudget) {
    // A JPEG of the largest side and pixel count accepted.
    std::vector<std::uint8_t> rgb(4000 * 4000 * 3);
    // A gradient across the columns, with the channels offset by 0, 60 and 120. Being smooth it
    // codes compactly, which helps 16 million pixels stay under the file limit. Sums above 255
    // wrap: the last column's third channel is 249 + 120 = 369, stored as 113.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3 % 4000) / 16 + i % 3 * 60);
    const auto big = qvtest::libjpeg_encode(rgb.data(), 4000, 4000, 80);
    PreparedPicture p;
    ASSERT_TRUE(import_picture_bytes(std::string(big.begin(), big.end()), p)) << p.error;
    // The height decides: 1080 / 4000 = 0.27 is smaller than 1920 / 4000 = 0.48, so both sides
    // become 1080.
    EXPECT_EQ(p.width, 1080);
    EXPECT_EQ(p.height, 1080);
    EXPECT_LE(p.jpeg.size(), brb_jpeg_max);

    // The worst case for the coder, every pixel black or white at random,
    // still fits the budget at the first quality with this platform's JPEG
    // coding (about 1.34 MB), so the budget's refusal is never reached here.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> noise(1920 * 1080 * 4, 255);
    // One random bit sets all three colour bytes, and alpha keeps the 255 it was filled with. The
    // fixed seed gives the same noise on each run.
    for (std::size_t i = 0; i < noise.size(); i += 4) noise[i] = noise[i + 1] = noise[i + 2] = (rng() & 1) ? 255 : 0;
    const std::string file = qvtest::png_rgba(1920, 1080, noise);
    // The PNG has to be within the file limit itself, or the import would stop at "too-big" before
    // any JPEG is coded.
    ASSERT_LE(file.size(), brb_file_max);
    ASSERT_TRUE(import_picture_bytes(file, p)) << p.error;
    EXPECT_EQ(p.width, 1920);
    // The lower bound confirms that the noise really is hard to code. Without it, the budget check
    // could pass on an easy picture.
    EXPECT_GT(p.jpeg.size(), 1000000u);
    EXPECT_LE(p.jpeg.size(), brb_jpeg_max);
}

TEST(PictureImport, FilePathRules) {
    qvtest::PictureWorld world;
    const std::string png = world.file("ok.png", png_of(8, 8));
    PreparedPicture p;
    // The file is accepted under its plain path first, so the refusals of the link and the ".."
    // path to it come from the path rules and not from the content.
    EXPECT_TRUE(import_picture_file(png, p)) << p.error;
    const std::filesystem::path link = world.dir.path / "pictures" / "link.png";
    std::filesystem::create_symlink(png, link);
    struct Case {
        const char* what;
        std::string path;
        const char* word;
    };
    // The oversized file holds no picture at all, yet the answer is "too-big", so the size is
    // judged before the content.
    for (const Case& c : std::vector<Case>{
             {"network path", "//server/share/x.png", "not-image"},
             {"relative", "pictures/ok.png", "not-image"},
             {"a .. step", (world.dir.path / "pictures" / ".." / "pictures" / "ok.png").string(), "not-image"},
             {"missing", (world.dir.path / "nothing.png").string(), "not-image"},
             {"folder", (world.dir.path / "pictures").string(), "not-image"},
             {"symbolic link", link.string(), "not-image"},
             {"one byte above 5 MiB", world.file("big.png", std::string(5242881, 'x')), "too-big"},
         }) {
        EXPECT_FALSE(import_picture_file(c.path, p)) << c.what;
        EXPECT_EQ(p.error, c.word) << c.what;
    }
}

TEST(PictureImport, DisplayNames) {
    // The accented letter is two bytes in UTF-8 but becomes a single underscore: replacement works
    // on characters, not bytes.
    EXPECT_EQ(picture_display_name("/home/u/Caf\xC3\xA9.png"), "Caf_.png");
    // One underscore each for the first two characters and two for the emoji, which needs a
    // surrogate pair in UTF-16, make four.
    EXPECT_EQ(picture_display_name("/p/\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), "____");  // two units for the emoji
    // Nothing follows the last slash, so the fallback name is used.
    EXPECT_EQ(picture_display_name("/p/dir/"), "picture");
    // A backslash separates folders too, and quotes and angle brackets are replaced.
    EXPECT_EQ(picture_display_name("C:\\Users\\u\\a\"b<c>.png"), "a_b_c_.png");
    // Longer names are cut to 60 characters.
    EXPECT_EQ(picture_display_name("/p/" + std::string(70, 'n')), std::string(60, 'n'));
}

}  // namespace
