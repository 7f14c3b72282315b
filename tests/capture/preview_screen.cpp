// One monitor of the preview on the simulated desktop: the device's mip
// chain, the picture sizes, and protected content.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/preview/pipe_format.h"
#include "capture/preview/pipe_writer.h"
#include "capture/preview/screen_source.h"
#include "platform/capture/duplication.h"
#include "platform/system/clock.h"
#include "platform/gpu/device.h"
#include "platform/process/process.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/control.h"
#include "tests/capture/support/libjpeg.h"

namespace {

namespace sim = qvplat::sim;
namespace gpu = qvplat::gpu;

// Drives the preview's screen source against a simulated desktop of one solid colour and checks
// what it sends down a pipe. Each step writes into a Collector's pipe, take() drains the read end
// through the parser, and the tests look at the status texts and picture payloads gathered so far.
// A check sees only what has been taken, so take() has to run before statuses(), pictures() or
// last_picture(). The retry tests pass made-up times to the source, while step_until() passes the
// platform counter. Mip averaging and the size arithmetic are tested without a pipe.
sim::Machine desktop(int w, int h, std::uint32_t colour) {
    sim::Machine m = sim::basic_machine();
    sim::Output& o = m.adapters[0].outputs[0];
    o.rect = {0, 0, w, h};
    o.content.kind = "solid";
    o.content.colour = colour;
    return m;
}

// A pipe that a writer fills and the test reads back as messages.
struct Collector {
    // The writer is built from this pipe's raw descriptor, so the pipe is declared first and is
    // destroyed after the writer.
    qvplat::Pipe pipe;
    std::unique_ptr<qvcap::PreviewPipeWriter> writer;
    qvcap::PreviewPipeParser parser;
    std::vector<qvcap::PreviewMessage> messages;
    Collector() {
        // The pipe is enlarged to 1 << 20 = 1048576 bytes because nothing drains it while a step
        // is writing: take() runs later on the same thread.
        EXPECT_EQ(qvplat::make_pipe(pipe), qvplat::Err::ok);
        (void)::fcntl(pipe.write.native_fd(), F_SETPIPE_SZ, 1 << 20);
        writer = std::make_unique<qvcap::PreviewPipeWriter>(pipe.write.native_fd());
    }
    // Reads only while bytes are waiting, so an empty pipe ends the loop instead of blocking the
    // test. A 65536-byte read can end inside a message, which is why the parser is a member and
    // not made afresh for each call.
    void take() {
        while (pipe.read.bytes_waiting() > 0) {
            char buf[65536];
            std::size_t got = 0;
            if (pipe.read.read(buf, sizeof buf, got) != qvplat::Err::ok || got == 0) break;
            parser.feed(buf, got, messages);
        }
    }
    // Holds the whole history in order of arrival, so comparing it with a full list also proves
    // that no status was repeated.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& m : messages)
            if (m.type == qvcap::preview_status) out.push_back(m.payload);
        return out;
    }
    int pictures() const {
        int n = 0;
        for (const auto& m : messages) n += m.type == qvcap::preview_picture;
        return n;
    }
    // The pointer goes into the messages vector and can dangle after the next take(). It is null
    // when no picture has arrived, so callers wait for one first.
    const qvcap::PreviewMessage* last_picture() const {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->type == qvcap::preview_picture) return &*it;
        return nullptr;
    }
};

// The counter is taken to tick ten million times a second: 25,000,000 ticks become 2.5 seconds.
double seconds() { return static_cast<double>(qvplat::perf_counter()) / 1e7; }

// Steps a source until pred holds on what came out (about 4 s at most).
bool step_until(qvcap::ScreenSource& s, int width, Collector& c, const std::function<bool()>& pred) {
    std::vector<std::uint8_t> rgb, jpeg;
    for (int i = 0; i < 400; ++i) {
        // The order matters: pred looks at the collector, so the output of this step has to be
        // drained before pred is asked.
        qvcap::preview_screen_source(s, width, rgb, jpeg, *c.writer, seconds());
        c.take();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(PreviewGpu, GenerateMipsAveragesTwoByTwo) {
    sim::TempMachine tm;
    std::shared_ptr<gpu::Device> dev;
    ASSERT_EQ(gpu::Device::create(0, dev), gpu::s_ok);
    gpu::TextureDesc d;
    d.width = 4;
    d.height = 2;
    // Zero asks for the full chain down to 1x1, here three levels.
    d.mip_levels = 0;
    d.bind_flags = gpu::bind_shader_resource | gpu::bind_render_target;
    d.misc_flags = gpu::misc_generate_mips;
    std::shared_ptr<gpu::Texture> t;
    ASSERT_EQ(dev->create_texture(d, t), gpu::s_ok);
    ASSERT_EQ(t->mip_levels(), 3u);   // 4x2, 2x1, 1x1
    // Blue channel values per pixel; other channels 0.
    const std::uint8_t blue[2][4] = {{0, 10, 100, 255}, {2, 12, 101, 254}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) t->level(0)[y * t->level_pitch(0) + x * 4] = blue[y][x];
    dev->generate_mips(*t);
    EXPECT_EQ(t->level(1)[0], 6);     // (0 + 10 + 2 + 12 + 2) / 4
    // This block tells rounding from cutting off: the sum is 710, and 710 / 4 would give 177,
    // while adding 2 first gives 712 / 4 = 178. Index 4 is the second pixel, at four bytes each.
    EXPECT_EQ(t->level(1)[4], 178);   // (100 + 255 + 101 + 254 + 2) / 4
    EXPECT_EQ(t->level(2)[0], 92);    // (6 + 178 + 6 + 178 + 2) / 4: the 1-high level repeats its row
    // A level copies out like any subresource.
    gpu::TextureDesc sd;
    // The staging texture has exactly the size of level 1, since the copy below takes the whole
    // level.
    sd.width = 2;
    sd.height = 1;
    sd.usage = gpu::Usage::staging;
    sd.cpu_access = gpu::cpu_access_read;
    std::shared_ptr<gpu::Texture> st;
    ASSERT_EQ(dev->create_texture(sd, st), gpu::s_ok);
    ASSERT_EQ(dev->copy_subresource_region(*st, 0, 0, 0, *t, 1, nullptr), gpu::s_ok);
    EXPECT_EQ(st->slice(0)[4], 178);
    // The chain has levels 0 to 2, so source level 3 is the first one past its end.
    EXPECT_EQ(dev->copy_subresource_region(*st, 0, 0, 0, *t, 3, nullptr), gpu::e_invalidarg);
    // Without the flag and the views it needs, no chain that generates.
    d.bind_flags = gpu::bind_shader_resource;
    EXPECT_EQ(dev->create_texture(d, t), gpu::e_invalidarg);
}

TEST(PreviewScreen, MipLevelAndPictureSize) {
    struct Case {
        std::uint32_t w, h;
        int width;
        std::uint32_t level;
        int pw, ph;
    };
    // The level is the deepest one still at least as wide as asked: 1920 halves to 960, 480 and
    // 240, so 320 takes level 2. Picture sides come out even and at least 2: 1920 * 320 / 1080 =
    // 568.9 gives 568, and the 0.96 rows of 1000x3 become 2. A 200-wide screen is not enlarged.
    const Case cases[] = {
        {1920, 1080, 320, 2, 320, 180}, {1080, 1920, 320, 1, 320, 568}, {200, 100, 320, 0, 200, 100},
        {3840, 2160, 320, 3, 320, 180}, {2560, 1440, 160, 4, 160, 90},  {3, 1000, 320, 0, 2, 666},
        {1000, 3, 320, 1, 320, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qvcap::preview_mip_level(c.w, c.width), c.level) << c.w << "x" << c.h;
        int w = 0, h = 0;
        qvcap::preview_picture_size(c.w, c.h, c.width, w, h);
        EXPECT_EQ(w, c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.ph) << c.w << "x" << c.h;
    }
}

TEST(PreviewScreen, PicturesOfTheDesktopAtPreviewSize) {
    struct Case {
        int w, h, width, pw, ph;
    };
    for (const Case& c : {Case{1920, 1080, 320, 320, 180}, Case{1080, 1920, 320, 320, 568},
                          Case{200, 100, 320, 200, 100}}) {
        // Machine, collector and source are new for each size, so the single "ok" expected below
        // belongs to this case alone.
        sim::TempMachine tm(desktop(c.w, c.h, 0x3366CC));
        Collector col;
        qvcap::ScreenSource s;
        s.number = 1;
        ASSERT_TRUE(step_until(s, c.width, col, [&] { return col.pictures() > 0; })) << c.w << "x" << c.h;
        EXPECT_EQ(col.statuses(), std::vector<std::string>{"ok"});
        const auto* pic = col.last_picture();
        EXPECT_EQ(pic->slot, 1);
        const auto dec = qvtest::libjpeg_decode(std::vector<std::uint8_t>(pic->payload.begin(), pic->payload.end()));
        ASSERT_TRUE(dec.ok) << dec.error;
        EXPECT_EQ(dec.width, c.pw);
        EXPECT_EQ(dec.height, c.ph);
        // Offset of the middle pixel in packed RGB: for 320x180 it is (90 * 320 + 160) * 3 =
        // 86880. The tolerance of 4 allows for the loss of JPEG coding.
        const std::size_t mid = (static_cast<std::size_t>(dec.height / 2) * dec.width + dec.width / 2) * 3;
        EXPECT_NEAR(dec.rgb[mid], 0x33, 4);
        EXPECT_NEAR(dec.rgb[mid + 1], 0x66, 4);
        EXPECT_NEAR(dec.rgb[mid + 2], 0xCC, 4);
    }
}

TEST(PreviewScreen, ProtectedContentKeepsTheDuplicationAndRecovers) {
    sim::Machine m = desktop(1280, 720, 0x808080);
    sim::TempMachine tm(m);
    Collector col;
    qvcap::ScreenSource s;
    s.number = 1;
    ASSERT_TRUE(step_until(s, 320, col, [&] { return col.pictures() == 1; }));
    // Counted after the first picture, when the duplication exists, so a later rebuild would raise
    // the number.
    const std::uint64_t made = qvplat::capture::Duplication::create_calls();

    // m is the test's own copy; the change reaches the simulated desktop only through
    // set_adapters().
    m.adapters[0].outputs[0].protected_content = true;
    ASSERT_EQ(sim::set_adapters(m.adapters), qvplat::Err::ok);
    ASSERT_TRUE(step_until(s, 320, col, [&] { return col.statuses().size() == 2; }));
    // Stepping on while protected: the frame is given back each time, so the
    // duplication is never rebuilt and nothing more is said.
    std::vector<std::uint8_t> rgb, jpeg;
    // Thirty steps of at least 20 ms cover 0.6 seconds or more under protection.
    for (int i = 0; i < 30; ++i) {
        qvcap::preview_screen_source(s, 320, rgb, jpeg, *col.writer, seconds());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    col.take();
    EXPECT_EQ(col.statuses(), (std::vector<std::string>{"ok", "screen_protected"}));
    EXPECT_EQ(col.pictures(), 1);
    EXPECT_EQ(qvplat::capture::Duplication::create_calls(), made);

    m.adapters[0].outputs[0].protected_content = false;
    ASSERT_EQ(sim::set_adapters(m.adapters), qvplat::Err::ok);
    const double cleared = seconds();
    ASSERT_TRUE(step_until(s, 320, col, [&] { return col.pictures() == 2; }));
    // One second is less than the two-second retry wait, so recovery cannot have gone through that
    // wait.
    EXPECT_LT(seconds() - cleared, 1.0);
    EXPECT_EQ(col.statuses(), (std::vector<std::string>{"ok", "screen_protected", "ok"}));
    EXPECT_EQ(qvplat::capture::Duplication::create_calls(), made);
}

TEST(PreviewScreen, MissingMonitorIsSaidOnceAndRetriedAfterTwoSeconds) {
    sim::TempMachine tm(desktop(1280, 720, 0x808080));
    Collector col;
    qvcap::ScreenSource s;
    s.number = 3;
    std::vector<std::uint8_t> rgb, jpeg;
    // The first call fails at 100.0 and sets the next try to 102.0. The call at 101.0 falls inside
    // the wait and must stay silent.
    qvcap::preview_screen_source(s, 320, rgb, jpeg, *col.writer, 100.0);
    qvcap::preview_screen_source(s, 320, rgb, jpeg, *col.writer, 101.0);
    col.take();
    EXPECT_EQ(col.statuses(), std::vector<std::string>{"screen_missing"});
    EXPECT_DOUBLE_EQ(s.next_retry, 102.0);
    // The new wait counts from the time of this attempt, 102.5 + 2 = 104.5, not from the 102.0 at
    // which it was due.
    qvcap::preview_screen_source(s, 320, rgb, jpeg, *col.writer, 102.5);
    EXPECT_DOUBLE_EQ(s.next_retry, 104.5);
}

TEST(PreviewScreen, RefusedDuplicationIsBusy) {
    sim::TempMachine tm(desktop(1280, 720, 0x808080));
    sim::CaptureFaults f;
    f.dup_refuse = 1;
    ASSERT_EQ(sim::set_capture_faults(f), qvplat::Err::ok);
    const std::uint64_t made = qvplat::capture::Duplication::create_calls();
    Collector col;
    qvcap::ScreenSource s;
    s.number = 1;
    std::vector<std::uint8_t> rgb, jpeg;
    const double t0 = 50.0;
    qvcap::preview_screen_source(s, 320, rgb, jpeg, *col.writer, t0);
    // 1.9 seconds is still inside the wait, so this call must not try again; the count of made + 1
    // below proves it.
    qvcap::preview_screen_source(s, 320, rgb, jpeg, *col.writer, t0 + 1.9);
    col.take();
    EXPECT_EQ(col.statuses(), std::vector<std::string>{"screen_busy"});
    // Only the duplication was refused, so the device is kept for the next try.
    EXPECT_TRUE(s.device);
    EXPECT_FALSE(s.duplication);
    EXPECT_EQ(qvplat::capture::Duplication::create_calls(), made + 1);
    // The time passed in stays at t0 + 2.0, the very moment the retry falls due, which shows that
    // the limit itself counts as due. step_until() would pass the real clock instead.
    for (int i = 0; i < 100 && col.pictures() == 0; ++i) {
        qvcap::preview_screen_source(s, 320, rgb, jpeg, *col.writer, t0 + 2.0);
        col.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(col.statuses(), (std::vector<std::string>{"screen_busy", "ok"}));
}

}  // namespace
