// The capture stand-ins over the simulated desktop: duplication's frame
// protocol and faults, and the window-capture pool's buffers, stalls, still
// windows, recreation and Closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/capture/duplication.h"
#include "platform/capture/graphics_capture.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/content.h"
#include "platform/sim/control.h"

namespace {

namespace cap = qvplat::capture;
namespace sim = qvplat::sim;

// Polls every 2 ms for up to about 5 seconds. The condition runs at least once and possibly many
// times, so one that acquires a frame must also release it on each try. Variables it captures keep
// the values of the last try, which the tests read afterwards.
bool eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Two monitors side by side, 320 x 200 each, the second detached, with one animated window at the
// top left of the first. Rectangles hold edges, not sizes, so {320, 0, 640, 200} is 320 wide.
// Tests that need other layouts change this machine once it is running.
sim::Machine desktop() {
    sim::Machine m = sim::basic_machine();
    m.adapters[0].outputs[0].rect = {0, 0, 320, 200};
    // Copied after the first monitor has its size, so the second differs only in position and
    // attachment.
    m.adapters[0].outputs.push_back(m.adapters[0].outputs[0]);
    m.adapters[0].outputs[1].rect = {320, 0, 640, 200};
    m.adapters[0].outputs[1].attached = false;
    sim::Window w;
    w.hwnd = 7;
    w.pid = 5000400;
    w.cls = "UnityWndClass";
    w.rect = {0, 0, 160, 100};
    w.content = {"counter", 1, 60, 0};
    // Replaces the whole list, leaving window 7 as the only one.
    m.windows = {w};
    return m;
}

// Gives each test a fresh simulated machine and a device on its adapter 0. The machine has to come
// first, because the device is created against it; if the device fails, the test body does not
// run.
class CaptureStandins : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<sim::TempMachine>(desktop());
        ASSERT_EQ(qvplat::gpu::Device::create(0, device_), 0u);
    }
    // Declared before the device, so it is destroyed after it.
    std::unique_ptr<sim::TempMachine> sim_;
    std::shared_ptr<qvplat::gpu::Device> device_;
};

// Walks one duplication through its life: refused creation, the acquire and release pairing, a
// pointer-only update, then loss by an injected fault and by a mode change.
TEST_F(CaptureStandins, DuplicationFrameProtocolAndFaults) {
    std::unique_ptr<cap::Duplication> d;
    EXPECT_EQ(cap::Duplication::create(*device_, 0, 1, d), cap::dxgi_error_not_found) << "a detached output";
    EXPECT_EQ(cap::Duplication::create(*device_, 0, 2, d), cap::dxgi_error_not_found);

    // Faults are read, changed and written back whole, so the fields not touched here keep their
    // values.
    auto f = sim::capture_faults();
    // Counts down: the next two creations fail with the code below and the third succeeds.
    f.dup_refuse = 2;
    f.dup_refuse_code = 0x80070005u;
    ASSERT_EQ(sim::set_capture_faults(f), qvplat::Err::ok);
    EXPECT_EQ(cap::Duplication::create(*device_, 0, 0, d), 0x80070005u);
    EXPECT_EQ(cap::Duplication::create(*device_, 0, 0, d), 0x80070005u);
    ASSERT_EQ(cap::Duplication::create(*device_, 0, 0, d), 0u) << "refused only as often as asked";
    EXPECT_EQ(d->desc().width, 320u);
    EXPECT_EQ(d->desc().refresh_num, 60u);

    cap::FrameInfo info;
    std::shared_ptr<qvplat::gpu::Texture> tex;
    ASSERT_EQ(d->acquire_next_frame(0, info, tex), 0u);
    EXPECT_NE(info.last_present_time, 0);
    EXPECT_NE(info.pointer_shape_buffer_size, 0u) << "the first frame brings the shape";
    EXPECT_EQ(d->acquire_next_frame(0, info, tex), cap::dxgi_error_invalid_call) << "acquired twice";
    std::uint32_t need = 0;
    cap::ShapeInfo shape;
    // A buffer that is too small fails but reports the size needed, which the second call then
    // uses. Both calls fall between the acquire and its release.
    EXPECT_EQ(d->get_frame_pointer_shape(4, nullptr, need, shape), cap::dxgi_error_more_data);
    std::vector<std::uint8_t> buf(need);
    EXPECT_EQ(d->get_frame_pointer_shape(need, buf.data(), need, shape), 0u);
    EXPECT_EQ(shape.type, 2u);
    EXPECT_EQ(d->release_frame(), 0u);
    EXPECT_EQ(d->release_frame(), cap::dxgi_error_invalid_call);

    // The pointer moving between refreshes: a frame without a present.
    std::uint32_t r = 0;
    // Uses up waiting frames until a call with no timeout finds nothing. Each acquired frame is
    // released, or the next acquire would fail as an invalid call instead of timing out.
    do {
        r = d->acquire_next_frame(0, info, tex);
        if (r == 0) d->release_frame();
    } while (r == 0);
    EXPECT_EQ(r, cap::dxgi_error_wait_timeout);
    sim::Pointer p = sim::pointer_state();
    p.x = 50;
    ASSERT_EQ(sim::set_pointer(p), qvplat::Err::ok);
    // The window keeps presenting, so a frame may arrive without a pointer update. Trying again
    // until the mouse time is set leaves info holding the frame that carries the move.
    ASSERT_TRUE(eventually([&] {
        r = d->acquire_next_frame(0, info, tex);
        if (r == 0) d->release_frame();
        return r == 0 && info.last_mouse_update_time != 0;
    }));
    EXPECT_EQ(info.pointer_x, 50);

    f = sim::capture_faults();
    // Good for a single loss: the acquire below uses it up and the counter reads 0 again.
    f.access_lost = 1;
    ASSERT_EQ(sim::set_capture_faults(f), qvplat::Err::ok);
    EXPECT_EQ(d->acquire_next_frame(0, info, tex), cap::dxgi_error_access_lost);
    EXPECT_EQ(sim::capture_faults().access_lost, 0u);

    // A mode change ends the duplication.
    auto adapters = sim::machine()->adapters;
    // Only the refresh rate changes; size and position stay as they were.
    adapters[0].outputs[0].refresh_num = 144;
    ASSERT_EQ(sim::set_adapters(adapters), qvplat::Err::ok);
    EXPECT_EQ(d->acquire_next_frame(0, info, tex), cap::dxgi_error_access_lost);
}

// Follows a two-buffer pool from its first frames to its closing, using the count of produced
// frames to tell whether the producer is running.
TEST_F(CaptureStandins, PoolBuffersStallsStillWindowsAndClosed) {
    auto item = cap::CaptureItem::create_for_window(7);
    EXPECT_EQ(item->size(), (cap::SizeInt32{160, 100}));
    // Atomic because the callbacks may run on another thread while the test polls.
    std::atomic<int> closed{0};
    item->add_closed([&] { ++closed; });
    auto pool = cap::FramePool::create_free_threaded(device_, cap::pixel_format_bgra8, 2, item->size());
    std::atomic<int> arrived{0};
    pool->add_frame_arrived([&](cap::FramePool&) { ++arrived; });
    auto session = pool->create_capture_session(item);
    EXPECT_TRUE(session->has_session2());
    EXPECT_TRUE(session->has_session3());
    session->start_capture();
    ASSERT_TRUE(eventually([&] { return arrived.load() >= 2; }));
    // Both buffers are waiting: nothing more is produced until one comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(pool->produced_count(), 2u);
    auto frame = pool->try_get_next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->content_size(), (cap::SizeInt32{160, 100}));
    // Closing the frame gives its buffer back, which lets the third frame be produced.
    frame->close();
    ASSERT_TRUE(eventually([&] { return pool->produced_count() >= 3; }));

    // A stalled producer and a window that stops presenting deliver nothing.
    for (int which = 0; which < 2; ++which) {
        auto f = sim::capture_faults();
        f.stalled = which == 0;
        f.still_windows = which == 1 ? std::vector<std::uint64_t>{7} : std::vector<std::uint64_t>{};
        ASSERT_EQ(sim::set_capture_faults(f), qvplat::Err::ok);
        // The buffers must be empty here, since a full pool would also stop production and hide
        // whether the fault works.
        while (pool->try_get_next_frame()) {
        }
        // Gives a frame already under way time to land; the second drain removes it before the
        // count is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        while (pool->try_get_next_frame()) {
        }
        const auto n = pool->produced_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(pool->produced_count(), n) << (which == 0 ? "stalled" : "still window");
    }
    // Clears both faults, without which the recreated pool would get no frames.
    ASSERT_EQ(sim::set_capture_faults({}), qvplat::Err::ok);

    // The buffers become smaller than the 160 x 100 window, so buffer size and content size can be
    // told apart.
    pool->recreate(device_, cap::pixel_format_bgra8, 2, {80, 50});
    EXPECT_EQ(pool->recreate_count(), 1u);
    ASSERT_TRUE(eventually([&] {
        auto f = pool->try_get_next_frame();
        return f && f->surface()->desc().width == 80u && f->content_size().width == 160;
    })) << "frames come in the new buffers, with the window's own size as content";

    ASSERT_EQ(sim::close_window(7), qvplat::Err::ok);
    ASSERT_TRUE(eventually([&] { return closed.load() == 1; }));
    // Leaves time for a second Closed event, which would raise the count to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(closed.load(), 1) << "raised once";
    pool->close();
    // A closed pool throws rather than returning no frame, and a window that is gone can no longer
    // be made into an item.
    EXPECT_THROW(pool->try_get_next_frame(), qvplat::ComError);
    EXPECT_THROW(cap::CaptureItem::create_for_window(7), qvplat::ComError);
}

TEST_F(CaptureStandins, ItemFaultsAndSessionOptions) {
    auto f = sim::capture_faults();
    f.item_error = 0x80070005u;
    ASSERT_EQ(sim::set_capture_faults(f), qvplat::Err::ok);
    // Caught by hand because the error's code is checked as well as its type.
    try {
        cap::CaptureItem::create_for_window(7);
        ADD_FAILURE() << "no error raised";
    } catch (const qvplat::ComError& e) {
        EXPECT_EQ(e.code(), 0x80070005u);
    }
    // Starting from empty faults drops item_error, which would make the next item creation throw
    // too.
    f = {};
    f.no_session2 = true;
    f.no_session3 = true;
    ASSERT_EQ(sim::set_capture_faults(f), qvplat::Err::ok);
    auto item = cap::CaptureItem::create_for_window(7);
    auto pool = cap::FramePool::create_free_threaded(device_, cap::pixel_format_bgra8, 1, item->size());
    auto session = pool->create_capture_session(item);
    EXPECT_FALSE(session->has_session2());
    EXPECT_FALSE(session->has_session3());
    // With these session interfaces reported absent, setting the border option raises an error
    // instead of being ignored.
    EXPECT_THROW(session->set_border_required(false), qvplat::ComError);
    EXPECT_THROW(cap::FramePool::create_free_threaded(device_, 28, 1, item->size()), qvplat::ComError);
}

// The first frame of a monitor capture with the pointer at (10, 10).
std::vector<std::uint8_t> monitor_frame(std::shared_ptr<qvplat::gpu::Device> device, bool cursor) {
    auto item = cap::CaptureItem::create_for_monitor(qvplat::monitors()[0].handle);
    auto pool = cap::FramePool::create_free_threaded(device, cap::pixel_format_bgra8, 1, item->size());
    auto session = pool->create_capture_session(item);
    // Set before the capture starts, so the very first frame already follows it.
    session->set_cursor_capture_enabled(cursor);
    session->start_capture();
    std::shared_ptr<cap::Frame> f;
    EXPECT_TRUE(eventually([&] { return (f = pool->try_get_next_frame()) != nullptr; }));
    // Reached when no frame came in time; the failure is already recorded and the caller gets an
    // empty picture.
    if (!f) return {};
    const auto& t = *f->surface();
    // The pixels are copied out because frame, session and pool all end with this function.
    return std::vector<std::uint8_t>(t.slice(0), t.slice(0) + t.slice_bytes());
}

TEST_F(CaptureStandins, MonitorCaptureShowsThePointerWhenAsked) {
    // Window 7 covers the top left corner, so it has to go for the wallpaper to show at the
    // pointer.
    ASSERT_EQ(sim::close_window(7), qvplat::Err::ok);
    auto adapters = sim::machine()->adapters;
    // Each colour byte is 0x40, which makes any other value at the tested pixel the pointer's.
    adapters[0].outputs[0].content = {"solid", 0, 60, 0x404040};
    ASSERT_EQ(sim::set_adapters(adapters), qvplat::Err::ok);
    sim::Pointer p;
    p.x = 10;
    p.y = 10;
    p.shape = sim::arrow_shape();
    ASSERT_EQ(sim::set_pointer(p), qvplat::Err::ok);
    const auto with = monitor_frame(device_, true), without = monitor_frame(device_, false);
    ASSERT_FALSE(with.empty());
    ASSERT_EQ(with.size(), without.size());
    // The monitor has 200 rows, so this gives the bytes per row.
    const std::size_t pitch = with.size() / 200;
    // Pixel (11, 12), one right of and two below the pointer's corner at (10, 10), at 4 bytes a
    // pixel.
    const std::size_t inside = 12 * pitch + 11 * 4;  // the arrow's white inside
    EXPECT_EQ(with[inside], 255);
    EXPECT_EQ(without[inside], 0x40);
}

TEST_F(CaptureStandins, AnIdleDesktopIsIdle) {
    // A window written without content is still, as is a solid wallpaper.
    sim::Json doc = sim::to_json(desktop());
    // Removes the key from the document itself, so the test covers how a missing content is read
    // and not just a still value.
    doc["windows"][0].erase("content");
    doc["adapters"][0]["outputs"][0]["content"] = {{"kind", "solid"}, {"colour", "#102030"}};
    // Written straight into the simulated machine's folder, replacing the state the fixture set
    // up.
    ASSERT_EQ(sim::write_machine_document(sim_->folder(), doc), qvplat::Err::ok);
    ASSERT_FALSE(sim::content_animates(sim::machine()->windows.at(0).content));

    auto item = cap::CaptureItem::create_for_window(7);
    auto pool = cap::FramePool::create_free_threaded(device_, cap::pixel_format_bgra8, 2, item->size());
    auto session = pool->create_capture_session(item);
    session->start_capture();
    ASSERT_TRUE(eventually([&] { return pool->produced_count() == 1; }));
    // Takes the only frame, so free buffers remain and the unchanged count below comes from the
    // idle desktop, not a full pool.
    pool->try_get_next_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(pool->produced_count(), 1u) << "nothing new to show";
    // The window shrinks from 160 x 100 to 100 x 100, and that single change yields a single new
    // frame.
    ASSERT_EQ(sim::move_window(7, {0, 0, 100, 100}), qvplat::Err::ok);
    ASSERT_TRUE(eventually([&] { return pool->produced_count() == 2; })) << "a change shows";

    std::unique_ptr<cap::Duplication> d;
    ASSERT_EQ(cap::Duplication::create(*device_, 0, 0, d), 0u);
    cap::FrameInfo info;
    std::shared_ptr<qvplat::gpu::Texture> tex;
    // A new duplication delivers a first frame even when nothing moves; only the next acquire can
    // show the idleness.
    ASSERT_EQ(d->acquire_next_frame(0, info, tex), 0u);
    d->release_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(d->acquire_next_frame(0, info, tex), cap::dxgi_error_wait_timeout) << "no present on an idle desktop";
    // Taking the window off the screen changes the desktop picture, which must reach duplication
    // as a present.
    ASSERT_EQ(sim::set_window_minimised(7, true), qvplat::Err::ok);
    ASSERT_TRUE(eventually([&] {
        const auto r = d->acquire_next_frame(0, info, tex);
        if (r == 0) d->release_frame();
        return r == 0 && info.last_present_time != 0;
    }));
}

// A window whose class hides the pointer takes it off the screen while the
// hot spot is over it and the window is the topmost one there.
TEST_F(CaptureStandins, PointerHiddenOverAWindowThatHidesIt) {
    sim::Window hider;
    hider.hwnd = 9;
    hider.pid = 5000400;
    hider.rect = {0, 0, 100, 100};
    hider.hides_pointer = true;
    // The hider goes in first and the smaller window second, which puts the latter on top within
    // (0, 0) to (40, 40).
    ASSERT_EQ(sim::add_window(hider, true), qvplat::Err::ok);
    sim::Window over;
    over.hwnd = 10;
    over.pid = 5000400;
    over.rect = {0, 0, 40, 40};
    ASSERT_EQ(sim::add_window(over, true), qvplat::Err::ok);
    // The tested point is x plus hot: in the fourth row 95 + 10 = 105 lies past the hider's right
    // edge at 100, so the pointer shows although its corner is inside.
    struct Case {
        int x, y, hot;
        bool minimised, shown;
    } cases[] = {
        {50, 50, 0, false, false},   // over the hider
        {150, 50, 0, false, true},   // beside it
        {20, 20, 0, false, true},    // over a window on top of it
        {95, 50, 10, false, true},   // the hot spot, not the corner, decides
        {50, 50, 0, true, true},     // the hider minimised
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // Set for each case, because the window state carries over from the one before.
        ASSERT_EQ(sim::set_window_minimised(9, c.minimised), qvplat::Err::ok);
        sim::Pointer p = sim::pointer_state();
        p.x = c.x;
        p.y = c.y;
        p.visible = true;
        p.shape.hot_x = c.hot;
        ASSERT_EQ(sim::set_pointer(p), qvplat::Err::ok);
        // Visibility on screen is worked out from the machine's windows, while the stored pointer
        // state keeps its own flag.
        EXPECT_EQ(sim::pointer_on_screen(*sim::machine()).visible, c.shown);
        EXPECT_TRUE(sim::pointer_state().visible) << "the pointer itself stays as set";
    }

    // Duplication reports it hidden there.
    ASSERT_EQ(sim::set_window_minimised(9, false), qvplat::Err::ok);
    sim::Pointer p = sim::pointer_state();
    // Starts beside the hider, at y = 50 from the last case, so the first frame has a visible
    // pointer to lose.
    p.x = 150;
    p.shape.hot_x = 0;
    ASSERT_EQ(sim::set_pointer(p), qvplat::Err::ok);
    std::unique_ptr<cap::Duplication> d;
    ASSERT_EQ(cap::Duplication::create(*device_, 0, 0, d), 0u);
    cap::FrameInfo info;
    std::shared_ptr<qvplat::gpu::Texture> tex;
    ASSERT_EQ(d->acquire_next_frame(0, info, tex), 0u);
    EXPECT_TRUE(info.pointer_visible);
    d->release_frame();
    p.x = 50;
    ASSERT_EQ(sim::set_pointer(p), qvplat::Err::ok);
    // Frames caused by the animated window may come first, so it keeps acquiring until one reports
    // the pointer hidden.
    ASSERT_TRUE(eventually([&] {
        const auto r = d->acquire_next_frame(0, info, tex);
        if (r == 0) d->release_frame();
        return r == 0 && !info.pointer_visible;
    }));
}

TEST_F(CaptureStandins, MonitorItemBlacksOutProtectedContentAndClosesWhenDetached) {
    ASSERT_EQ(sim::close_window(7), qvplat::Err::ok);
    auto adapters = sim::machine()->adapters;
    adapters[0].outputs[0].content = {"solid", 0, 60, 0x404040};
    adapters[0].outputs[0].protected_content = true;
    ASSERT_EQ(sim::set_adapters(adapters), qvplat::Err::ok);
    // Byte offset of pixel (160, 100) with 320 pixels of 4 bytes a row: 100 * 1280 + 640 = 128640.
    const std::size_t middle = 100 * (320 * 4) + 160 * 4;
    const auto hidden = monitor_frame(device_, false);
    ASSERT_FALSE(hidden.empty());
    EXPECT_EQ(hidden[middle], 0) << "protected content is never captured";
    // The same pixel on the same monitor, now unprotected, shows that the black came from the flag
    // alone.
    adapters[0].outputs[0].protected_content = false;
    ASSERT_EQ(sim::set_adapters(adapters), qvplat::Err::ok);
    EXPECT_EQ(monitor_frame(device_, false)[middle], 0x40);

    auto item = cap::CaptureItem::create_for_monitor(qvplat::monitors()[0].handle);
    std::atomic<int> closed{0};
    item->add_closed([&] { ++closed; });
    // The event must stay silent while the monitor is attached, or the count of 1 below would not
    // prove the detaching raised it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(closed.load(), 0);
    adapters[0].outputs[0].attached = false;
    ASSERT_EQ(sim::set_adapters(adapters), qvplat::Err::ok);
    ASSERT_TRUE(eventually([&] { return closed.load() == 1; })) << "a detached monitor closes its item";
    // Attaching the monitor again must not raise the event a second time for the old item.
    adapters[0].outputs[0].attached = true;
    ASSERT_EQ(sim::set_adapters(adapters), qvplat::Err::ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(closed.load(), 1) << "raised once";
}

// Duplication gives the shape's corner relative to the output, and the hot
// spot decides which output shows the pointer.
TEST_F(CaptureStandins, DuplicationPlacesThePointerByItsHotSpot) {
    auto adapters = sim::machine()->adapters;
    // The second monitor starts at x = 320, so a pointer near that edge can have its corner on one
    // output and its hot spot on the other.
    adapters[0].outputs[1].attached = true;
    ASSERT_EQ(sim::set_adapters(adapters), qvplat::Err::ok);
    // In the third row the hot spot is at 315 + 8 = 323, on output 1, so output 0 reports it
    // hidden. Output 1 shows it at 315 - 320 = -5. In the last row 310 + 2 = 312 stays on output
    // 0, yet output 1 still reports the position, -10.
    struct Case {
        int output, x, y, hot_x, hot_y;
        bool visible;
        int pointer_x, pointer_y;
    } cases[] = {
        {0, -5, -5, 8, 8, true, -5, -5},     // corner off the top-left, hot spot on it
        {0, 10, 10, 0, 0, true, 10, 10},
        {0, 315, 50, 8, 0, false, 315, 50},  // corner here, hot spot on the next monitor
        {1, 315, 50, 8, 0, true, -5, 50},
        {1, 310, 50, 2, 0, false, -10, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.output) + ": " + std::to_string(c.x) + "," + std::to_string(c.y));
        sim::Pointer p = sim::pointer_state();
        p.x = c.x;
        p.y = c.y;
        p.visible = true;
        p.shape = sim::arrow_shape();
        p.shape.hot_x = c.hot_x;
        p.shape.hot_y = c.hot_y;
        ASSERT_EQ(sim::set_pointer(p), qvplat::Err::ok);
        // Each case opens its own duplication, so its first frame carries the pointer just set.
        std::unique_ptr<cap::Duplication> d;
        ASSERT_EQ(cap::Duplication::create(*device_, 0, static_cast<std::uint32_t>(c.output), d), 0u);
        cap::FrameInfo info;
        std::shared_ptr<qvplat::gpu::Texture> tex;
        ASSERT_EQ(d->acquire_next_frame(0, info, tex), 0u);
        EXPECT_EQ(info.pointer_visible, c.visible);
        EXPECT_EQ(info.pointer_x, c.pointer_x);
        EXPECT_EQ(info.pointer_y, c.pointer_y);
        d->release_frame();
    }
}

TEST_F(CaptureStandins, ToolNumbersAreDecimalOrHex) {
    // A leading zero does not mean octal: 010 is 10, not 8, and -08 is valid. Only the 0x prefix
    // selects hex.
    ASSERT_EQ(sim::run_capture_command({"pointer", "010", "020"}), 0);
    EXPECT_EQ(sim::pointer_state().x, 10);
    EXPECT_EQ(sim::pointer_state().y, 20);
    ASSERT_EQ(sim::run_capture_command({"pointer", "-08", "0"}), 0);
    EXPECT_EQ(sim::pointer_state().x, -8);
    ASSERT_EQ(sim::run_capture_command({"capture-fault", "dup_refuse_code", "0x80070005"}), 0);
    EXPECT_EQ(sim::capture_faults().dup_refuse_code, 0x80070005u);
    // Characters left over after the number make the command fail with 2.
    EXPECT_EQ(sim::run_capture_command({"pointer", "1x", "0"}), 2);
}

// The desktop changing size and output count while a monitor is captured:
// every frame is drawn whole from one state of the desktop (the sanitizer
// build sees any write past a picture).
TEST_F(CaptureStandins, MonitorFramesFollowADesktopThatKeepsChanging) {
    ASSERT_EQ(sim::close_window(7), qvplat::Err::ok);
    auto small = sim::machine()->adapters;
    small[0].outputs[0].content = {"solid", 0, 60, 0x204060};
    // A high rate makes frames overlap the layout changes far more often than 60 would.
    small[0].outputs[0].refresh_num = 1000;
    small[0].outputs.resize(1);
    // Both layouts share colour and rate, and differ in the first monitor's size and in having a
    // second output.
    auto big = small;
    big[0].outputs[0].rect = {0, 0, 480, 300};
    big[0].outputs.push_back(big[0].outputs[0]);
    big[0].outputs[1].rect = {480, 0, 800, 200};
    ASSERT_EQ(sim::set_adapters(small), qvplat::Err::ok);

    auto item = cap::CaptureItem::create_for_monitor(qvplat::monitors()[0].handle);
    auto pool = cap::FramePool::create_free_threaded(device_, cap::pixel_format_bgra8, 1, item->size());
    auto session = pool->create_capture_session(item);
    session->start_capture();
    std::atomic<bool> stop{false};
    // Switches layouts up to 400 times, starting with the big one, then sets stop itself so that
    // the loop below ends. Setting stop earlier would end this thread as well.
    std::thread toggler([&] {
        for (int i = 0; !stop.load() && i < 400; ++i) (void)sim::set_adapters(i % 2 ? small : big);
        stop.store(true);
    });
    int frames = 0;
    // Tracks the size of the pool's buffers, which lags behind the monitor's size until the pool
    // is recreated.
    cap::SizeInt32 pool_size = item->size();
    while (!stop.load()) {
        auto f = pool->try_get_next_frame();
        if (!f) {
            std::this_thread::yield();
            continue;
        }
        ++frames;
        const cap::SizeInt32 content = f->content_size();
        // Each frame must report one layout's size; a mix such as 480 x 200 would mean it was put
        // together from two states.
        ASSERT_TRUE(content == (cap::SizeInt32{320, 200}) || content == (cap::SizeInt32{480, 300}))
            << content.width << "x" << content.height;
        const auto& t = *f->surface();
        ASSERT_EQ(t.desc().width, static_cast<std::uint32_t>(pool_size.width));
        // Only when buffer and content agree in size does the buffer's last pixel belong to the
        // monitor's last corner.
        if (content == pool_size) {
            // Drawn whole: the last pixel shows the monitor's colour.
            const std::uint8_t* last = t.slice(0) + static_cast<std::size_t>(content.height - 1) * t.row_pitch() +
                                       static_cast<std::size_t>(content.width - 1) * 4;
            // Blue is the first byte of a BGRA pixel, and the colour 0x204060 has blue 0x60.
            ASSERT_EQ(last[0], 0x60);
        } else {
            // Adopts the reported content size, so later frames can fill the buffer and have their
            // last pixel checked.
            pool->recreate(device_, cap::pixel_format_bgra8, 1, content);
            pool_size = content;
        }
        // The pool has a single buffer, so nothing more arrives until this frame gives it back.
        f->close();
    }
    // The thread refers to both layouts and the stop flag on this stack, so it has to finish
    // before they go.
    toggler.join();
    // Without a frame the checks in the loop would have passed untested.
    EXPECT_GT(frames, 0);
}

}  // namespace
