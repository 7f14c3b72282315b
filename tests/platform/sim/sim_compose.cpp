// The clipped composition gives exactly the picture of the plain one: every
// window rendered whole and pasted in z-order, bottom first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/sim/content.h"

namespace {

using qvplat::sim::Content;
using qvplat::sim::Machine;
using qvplat::sim::Window;

// Builds the expected picture with no clipping at all: the output's own content fills the buffer,
// then each shown window is rendered at full size into a buffer of its own and copied over pixel
// by pixel. The rows come back tightly packed, mw * 4 bytes each.
std::vector<std::uint8_t> plain_compose(const Machine& m, std::size_t out, std::int64_t t) {
    const auto& o = m.adapters[0].outputs[out];
    const int mw = o.rect.width(), mh = o.rect.height();
    std::vector<std::uint8_t> px(static_cast<std::size_t>(mw) * mh * 4);
    qvplat::sim::render_content(o.content, t, mw, mh, px.data(), static_cast<std::size_t>(mw) * 4);
    // The list holds the topmost window first, so the walk goes backwards: the bottom window is
    // pasted first and higher ones overwrite it.
    for (auto it = m.windows.rbegin(); it != m.windows.rend(); ++it) {
        const Window& w = *it;
        if (!w.visible || w.minimised) continue;
        const int ww = w.rect.width(), wh = w.rect.height();
        std::vector<std::uint8_t> win(static_cast<std::size_t>(ww) * wh * 4);
        // A window with nonzero affinity is drawn black, not skipped, so it still covers whatever
        // lies under it.
        Content c = w.affinity != 0 ? Content{"black", 0, 60, 0} : w.content;
        qvplat::sim::render_content(c, t, ww, wh, win.data(), static_cast<std::size_t>(ww) * 4);
        for (int y = 0; y < wh; ++y)
            for (int x = 0; x < ww; ++x) {
                // Window and output share desktop coordinates, so taking off the output's corner
                // gives monitor pixels. With an output at (320, -50), the desktop point (330, -40)
                // lands at (10, 10).
                int mx = w.rect.left + x - o.rect.left, my = w.rect.top + y - o.rect.top;
                if (mx < 0 || my < 0 || mx >= mw || my >= mh) continue;
                std::copy_n(&win[(static_cast<std::size_t>(y) * ww + x) * 4], 4,
                            &px[(static_cast<std::size_t>(my) * mw + mx) * 4]);
            }
    }
    return px;
}

TEST(SimCompose, ClippedCompositionMatchesWholeWindowsPasted) {
    // The fixed seed makes each run build the same machines, so a failing round can be repeated.
    // Adding or moving a call to rng changes all that follows it.
    std::mt19937 rng(7);
    const char* kinds[] = {"bars", "counter", "solid", "noise", "black"};
    for (int round = 0; round < 30; ++round) {
        Machine m = qvplat::sim::basic_machine();
        auto& outs = m.adapters[0].outputs;
        outs[0].rect = {0, 0, 320, 200};
        outs[0].content = {kinds[rng() % 5], static_cast<std::uint32_t>(rng()), 30, 0x123456};
        qvplat::sim::Output second = outs[0];
        second.rect = {320, -50, 560, 130};  // a second monitor right of the first, higher up
        outs.push_back(second);
        const int count = static_cast<int>(rng() % 9);
        for (int i = 0; i < count; ++i) {
            Window w;
            w.hwnd = static_cast<std::uint64_t>(i + 1);
            // The cast comes before the subtraction because rng() is unsigned. Left runs from -100
            // to 599 and top from -150 to 249, so windows can hang over an edge, span both
            // monitors or miss them.
            int l = static_cast<int>(rng() % 700) - 100, t = static_cast<int>(rng() % 400) - 150;
            // The added 1 keeps each window at least one pixel wide and high, up to 300 by 250.
            w.rect = {l, t, l + 1 + static_cast<int>(rng() % 300), t + 1 + static_cast<int>(rng() % 250)};
            w.content = {kinds[rng() % 5], static_cast<std::uint32_t>(rng()), 60, static_cast<std::uint32_t>(rng())};
            w.minimised = rng() % 7 == 0;
            w.visible = rng() % 9 != 0;
            w.affinity = rng() % 6 == 0 ? 1 : 0;
            m.windows.push_back(w);
        }
        const std::int64_t t = static_cast<std::int64_t>(rng() % 100000);
        for (std::size_t out = 0; out < 2; ++out) {
            auto want = plain_compose(m, out, t);
            const int mw = outs[out].rect.width(), mh = outs[out].rect.height();
            // A wider pitch than needed: the rows must land at their pitch.
            const std::size_t pitch = static_cast<std::size_t>(mw) * 4 + 12;
            // The fill is 0xCD so that a pixel the renderer never wrote differs from a zeroed one.
            std::vector<std::uint8_t> got(pitch * mh, 0xCD);
            ASSERT_TRUE(qvplat::sim::render_monitor(m, 0, out, t, got.data(), pitch));
            // Rows are compared one by one because the pitches differ: on the first output, row 1
            // starts at byte 1280 in want and at 1292 in got.
            for (int y = 0; y < mh; ++y)
                ASSERT_TRUE(std::equal(want.begin() + static_cast<std::ptrdiff_t>(y) * mw * 4,
                                       want.begin() + static_cast<std::ptrdiff_t>(y + 1) * mw * 4,
                                       got.begin() + static_cast<std::ptrdiff_t>(y * pitch)))
                    << "round " << round << " output " << out << " row " << y;
        }
    }
}

TEST(SimCompose, RegionOfContentMatchesWholeRender) {
    for (const char* kind : {"bars", "counter", "noise", "solid"}) {
        Content c{kind, 99, 60, 0xABCDEF};
        const int w = 203, h = 61;
        std::vector<std::uint8_t> whole(static_cast<std::size_t>(w) * h * 4);
        qvplat::sim::render_content(c, 12345, w, h, whole.data(), static_cast<std::size_t>(w) * 4);
        // The right and bottom edges are exclusive, so the part is 173 by 38 pixels. The full w
        // and h are still passed to the region call, since the content is laid out for the whole
        // picture.
        const int rx0 = 17, ry0 = 2, rx1 = 190, ry1 = 40;
        std::vector<std::uint8_t> part(static_cast<std::size_t>(rx1 - rx0) * (ry1 - ry0) * 4);
        qvplat::sim::render_content_region(c, 12345, w, h, rx0, ry0, rx1, ry1, part.data(),
                                           static_cast<std::size_t>(rx1 - rx0) * 4);
        // y counts rows of the whole picture. The first pass compares the start of part with byte
        // (2 * 203 + 17) * 4 = 1692 of whole.
        for (int y = ry0; y < ry1; ++y)
            ASSERT_TRUE(std::equal(part.begin() + static_cast<std::ptrdiff_t>(y - ry0) * (rx1 - rx0) * 4,
                                   part.begin() + static_cast<std::ptrdiff_t>(y - ry0 + 1) * (rx1 - rx0) * 4,
                                   whole.begin() + (static_cast<std::ptrdiff_t>(y) * w + rx0) * 4))
                << kind << " row " << y;
    }
}

}  // namespace
