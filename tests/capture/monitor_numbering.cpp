// Monitor numbers over the simulated adapters: attached outputs only, in
// adapter and output order; 0 is the output at desktop 0,0.
#include "capture/monitor_numbering.h"

#include <gtest/gtest.h>

#include "platform/sim/control.h"

namespace {

using qvplat::sim::Machine;
using qvplat::sim::Output;

// Attached unless a test says otherwise, so the one detached output stands out in the setups
// below.
Output out(const char* dev, qvplat::ScreenRect r, bool attached = true) {
    Output o;
    o.device = dev;
    o.rect = r;
    o.attached = attached;
    return o;
}

// The enumeration order is DISPLAY2, DISPLAY3, DISPLAY1, and only the first and last are attached.
// They get the numbers 1 and 2, so neither the digit in a device name nor the position of the main
// output can pass for the number.
Machine three_outputs() {
    Machine m = qvplat::sim::basic_machine();
    // A (attached, right of the main one), B (detached), then on a second
    // adapter C (attached, at 0,0).
    m.adapters[0].outputs = {out("\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}),
                             out("\\\\.\\DISPLAY3", {0, 0, 1280, 1024}, false)};
    // The copy brings along both outputs of the first adapter; the next line replaces them, so the
    // second adapter holds DISPLAY1 alone.
    qvplat::sim::Adapter second = m.adapters[0];
    second.outputs = {out("\\\\.\\DISPLAY1", {0, 0, 1920, 1080})};
    m.adapters.push_back(second);
    return m;
}

TEST(MonitorNumbering, DetachedOutputsAreSkipped) {
    qvplat::sim::TempMachine sim(three_outputs());
    auto a = qvcap::find_dxgi_output(1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->device, "\\\\.\\DISPLAY2");
    auto c = qvcap::find_dxgi_output(2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->device, "\\\\.\\DISPLAY1");
    // Adapters count from 0, unlike monitor numbers, so 1 is the second adapter.
    EXPECT_EQ(c->adapter, 1u);
    auto main = qvcap::find_dxgi_output(0);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->device, "\\\\.\\DISPLAY1") << "the output at 0,0, though not the first";
    EXPECT_FALSE(qvcap::find_dxgi_output(3));
    // The main output is number 2: asking with 2 gives that number back, asking with 1 gives 0.
    EXPECT_EQ(qvcap::main_display_index(2), 2);
    EXPECT_EQ(qvcap::main_display_index(1), 0);

    auto list = qvcap::list_display_outputs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].number, 1);
    EXPECT_EQ(list[0].width, 1920);
    EXPECT_EQ(list[0].main, 0);
    EXPECT_EQ(list[1].main, 1);

    EXPECT_EQ(qvcap::monitor_rect(1), (qvplat::ScreenRect{1920, 0, 3840, 1080}));
    // A number past the end falls back to the primary's rectangle here, where find_dxgi_output
    // finds nothing.
    EXPECT_EQ(qvcap::monitor_rect(3), (qvplat::ScreenRect{0, 0, 1920, 1080})) << "no third: the primary";
    EXPECT_EQ(qvcap::monitor_rect(0), (qvplat::ScreenRect{0, 0, 1920, 1080}));
    EXPECT_EQ(qvcap::monitor_rect(-1), (qvplat::ScreenRect{0, 0, 1920, 1080}));
}

TEST(MonitorNumbering, ListStopsAtEight) {
    Machine m = qvplat::sim::basic_machine();
    m.adapters[0].outputs.clear();
    // Ten outputs of 100 x 100 side by side share one device name, so only their order can number
    // them.
    for (int i = 0; i < 10; ++i) m.adapters[0].outputs.push_back(out("\\\\.\\DISPLAY", {i * 100, 0, i * 100 + 100, 100}));
    qvplat::sim::TempMachine sim(m);
    auto list = qvcap::list_display_outputs();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[7].number, 8);
    EXPECT_TRUE(qvcap::find_dxgi_output(10)) << "numbering itself goes on past eight";
}

}  // namespace
