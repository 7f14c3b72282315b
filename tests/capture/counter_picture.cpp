// A counter window's frame number survives the preview path: box reduction
// to 320 pixels wide and JPEG at quality 60.
#include <gtest/gtest.h>

#include "capture/box_scale.h"
#include "capture/jpeg.h"
#include "platform/sim/content.h"
#include "tests/capture/support/libjpeg.h"

namespace {

TEST(CounterPicture, FrameNumberSurvivesScalingAndJpeg) {
    qvplat::sim::Content c;
    c.kind = "counter";
    c.seed = 11;
    c.fps = 60;
    const int w = 1920, h = 1080;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    // The expected number comes from the same content and time as the picture, so the check covers
    // small and very large frame numbers alike.
    for (std::int64_t t : {0LL, 1000LL, 123456789LL, 71582788LL * 1000LL}) {
        qvplat::sim::render_content(c, t, w, h, bgra.data(), static_cast<std::size_t>(w) * 4);
        const std::uint32_t frame = qvplat::sim::content_frame(c, t);
        std::vector<std::uint8_t> rgb, file;
        // 1920 x 1080 to 320 x 180 averages 6 x 6 source pixels into one, so the counter's marks
        // must be large enough to stay readable.
        qvcap::box_downscale_bgra(bgra.data(), static_cast<std::size_t>(w) * 4, w, h, 320, 180, rgb);
        ASSERT_TRUE(qvcap::jpeg_encode(rgb.data(), 320, 180, 60, file));
        auto d = qvtest::libjpeg_decode(file);
        ASSERT_TRUE(d.ok) << d.error;
        // The decoded picture has three bytes a pixel, hence the stride of width * 3 and the rgb
        // layout instead of bgra.
        auto read = qvplat::sim::decode_counter(d.rgb.data(), d.width, d.height, static_cast<std::size_t>(d.width) * 3,
                                                qvplat::sim::PixelLayout::rgb);
        ASSERT_TRUE(read.has_value()) << "at " << t;
        EXPECT_EQ(*read, frame) << "at " << t;
    }
}

}  // namespace
