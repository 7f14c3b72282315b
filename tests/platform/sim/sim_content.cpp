// Pictures and sounds of the simulated machine: pure functions of content and
// time, the frame-number cells, and monitor composition.
#include "platform/sim/content.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using qvplat::sim::Content;
using Bytes = std::vector<std::uint8_t>;

// Gives a picture without padding between rows, so two of them can be compared with a plain ==.
Bytes render(const Content& c, std::int64_t t, int w, int h) {
    Bytes px(static_cast<std::size_t>(w) * h * 4);
    qvplat::sim::render_content(c, t, w, h, px.data(), static_cast<std::size_t>(w) * 4);
    return px;
}

// The frame number is milliseconds * fps / 1000 rounded down, and a negative time gives 0. At 60
// fps, 16 ms is 0.96 and stays at frame 0, while 17 ms is 1.02 and gives frame 1.
TEST(SimContent, FrameNumbers) {
    Content c;
    c.fps = 60;
    EXPECT_EQ(qvplat::sim::content_frame(c, 0), 0u);
    EXPECT_EQ(qvplat::sim::content_frame(c, -5), 0u);
    EXPECT_EQ(qvplat::sim::content_frame(c, 16), 0u);
    EXPECT_EQ(qvplat::sim::content_frame(c, 17), 1u);
    EXPECT_EQ(qvplat::sim::content_frame(c, 1000), 60u);
    // A fractional rate must not be rounded to 30 first: 1001 ms gives 29.99997, still frame 29,
    // and 1002 ms gives 30.03.
    c.fps = 29.97;
    EXPECT_EQ(qvplat::sim::content_frame(c, 1001), 29u);
    EXPECT_EQ(qvplat::sim::content_frame(c, 1002), 30u);
    c.fps = 60;
    // 2^32 frames of 60 fps later the number wraps.
    EXPECT_EQ(qvplat::sim::content_frame(c, 71582788267LL), 0u);
    // 71582788267 ms is 4294967296.02 frames, just past 2^32, and 250 ms more add 15 frames.
    EXPECT_EQ(qvplat::sim::content_frame(c, 71582788267LL + 250), 15u);
}

TEST(SimContent, CounterCellsRoundTrip) {
    Content c;
    c.kind = "counter";
    c.seed = 4;
    // 333 does not divide by 40, the divisor that gives the cell width further down, so the cells
    // cannot fill that picture exactly.
    for (int w : {80, 320, 333, 1920})
        for (std::int64_t t : {0LL, 5000LL, 987654321LL}) {
            Bytes px = render(c, t, w, 200);
            auto n = qvplat::sim::decode_counter(px.data(), w, 200, static_cast<std::size_t>(w) * 4,
                                                 qvplat::sim::PixelLayout::bgra);
            // The assertion stops the test before the next line dereferences an empty result.
            ASSERT_TRUE(n.has_value()) << w << " " << t;
            EXPECT_EQ(*n, qvplat::sim::content_frame(c, t));
        }
    // Plain bars carry no number; a damaged check cell is refused.
    c.kind = "bars";
    Bytes px = render(c, 1000, 320, 100);
    EXPECT_FALSE(qvplat::sim::decode_counter(px.data(), 320, 100, 1280, qvplat::sim::PixelLayout::bgra));
    c.kind = "counter";
    px = render(c, 1000, 320, 100);
    const int cell = 320 / 40;
    // Cells are 8 pixels wide here, so cell 38 covers columns 304 to 311. The sample is its
    // middle, row 4 and column 308.
    std::uint8_t* check = &px[(cell / 2) * 1280 + (38 * cell + cell / 2) * 4];
    // The cell goes to the opposite extreme, over its whole area, so the damage shows wherever in
    // the cell the decoder looks. Alpha is left as it was.
    const std::uint8_t flipped = check[0] > 128 ? 0 : 255;
    for (int y = 0; y < cell; ++y)
        for (int x = 38 * cell; x < 39 * cell; ++x)
            for (int k = 0; k < 3; ++k) px[y * 1280 + x * 4 + k] = flipped;
    EXPECT_FALSE(qvplat::sim::decode_counter(px.data(), 320, 100, 1280, qvplat::sim::PixelLayout::bgra));
}

// Equal inputs must give equal pictures, but a constant picture would pass that too, so a change
// of time and a change of seed must each show.
TEST(SimContent, PicturesArePureFunctionsOfSeedAndTime) {
    Content c;
    c.seed = 9;
    EXPECT_EQ(render(c, 1234, 64, 36), render(c, 1234, 64, 36));
    EXPECT_NE(render(c, 1234, 64, 36), render(c, 1250, 64, 36)) << "the bars move";
    Content d = c;
    d.seed = 10;
    EXPECT_NE(render(c, 1234, 64, 36), render(d, 1234, 64, 36));
    c.kind = "solid";
    c.colour = 0x102030;
    // The colour is written as 0xRRGGBB while the pixels are stored blue first, so 0x102030
    // becomes 30 20 10 in hex, then alpha 255.
    Bytes px = render(c, 0, 2, 1);
    EXPECT_EQ(px, (Bytes{0x30, 0x20, 0x10, 255, 0x30, 0x20, 0x10, 255}));
}

TEST(SimContent, MonitorComposition) {
    qvplat::sim::Machine m = qvplat::sim::basic_machine();
    m.adapters[0].outputs[0].rect = {0, 0, 100, 50};
    m.adapters[0].outputs[0].content.kind = "black";
    qvplat::sim::Window top, under, hidden, protected_win;
    top.hwnd = 1;
    top.rect = {10, 10, 30, 30};
    top.content = {"solid", 0, 60, 0xFF0000};
    under.hwnd = 2;
    under.rect = {20, 20, 200, 40};  // runs off the monitor
    under.content = {"solid", 0, 60, 0x00FF00};
    hidden.hwnd = 3;
    hidden.rect = {0, 0, 100, 50};
    hidden.visible = false;
    hidden.content = {"solid", 0, 60, 0xFFFFFF};
    protected_win.hwnd = 4;
    protected_win.rect = {60, 0, 70, 10};
    protected_win.affinity = 1;
    protected_win.content = {"solid", 0, 60, 0xFFFFFF};
    // The order of this list is the z-order, topmost first. The hidden window is white and covers
    // the whole monitor, so drawing it would turn (0, 0) white.
    m.windows = {top, protected_win, under, hidden};
    Bytes px(100 * 50 * 4);
    ASSERT_TRUE(qvplat::sim::render_monitor(m, 0, 0, 0, px.data(), 400));
    auto at = [&](int x, int y) {
        const std::uint8_t* p = &px[static_cast<std::size_t>(y * 400 + x * 4)];
        return (p[2] << 16) | (p[1] << 8) | p[0];
    };
    EXPECT_EQ(at(0, 0), 0x000000);
    EXPECT_EQ(at(15, 15), 0xFF0000);
    EXPECT_EQ(at(25, 25), 0xFF0000) << "the top window covers the one under it";
    EXPECT_EQ(at(35, 25), 0x00FF00);
    // This is the last column of the monitor and the last row of the window, whose bottom edge 40
    // is exclusive.
    EXPECT_EQ(at(99, 39), 0x00FF00);
    EXPECT_EQ(at(65, 5), 0x000000) << "display affinity hides the content";
    // The adapter has just one output, so index 1 must be refused.
    EXPECT_FALSE(qvplat::sim::render_monitor(m, 0, 1, 0, px.data(), 400));
}

TEST(SimContent, SoundsArePureFunctionsOfTime) {
    qvplat::sim::Sound s;
    s.kind = "sine";
    s.hz = 1000;
    // -6.0206 dBFS is an amplitude of 10^(-6.0206 / 20) = 0.5, the peak expected below.
    s.dbfs = -6.0206;
    // The samples are interleaved stereo: 480 frames of two floats, which is 10 ms at 48000 frames
    // a second.
    std::vector<float> a(2 * 480), b(2 * 480);
    qvplat::sim::render_sound(s, 48000LL * 3600, 480, a.data());
    qvplat::sim::render_sound(s, 48000LL * 3600, 480, b.data());
    EXPECT_EQ(a, b);
    float peak = 0;
    // One step is one frame, and both channels must be equal. A cycle takes 48 frames, so frame 12
    // falls right on the crest and the peak is not missed between samples.
    for (std::size_t i = 0; i < a.size(); i += 2) {
        EXPECT_EQ(a[i], a[i + 1]);
        peak = std::max(peak, std::fabs(a[i]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.001f);
    EXPECT_NEAR(a[0], 0.0f, 1e-4f) << "an hour is a whole number of cycles";
    s.kind = "silence";
    qvplat::sim::render_sound(s, 0, 480, a.data());
    for (float v : a) EXPECT_EQ(v, 0.0f);
    s.kind = "beeps";
    qvplat::sim::render_sound(s, 48000 / 10, 480, a.data());  // just after the beep
    for (float v : a) EXPECT_EQ(v, 0.0f);
}

}  // namespace
