/*
 * Captures a window or a monitor through a capture session and copies accepted frames into a
 * shared Latest. The start functions make the item, then the pool and session; a window capture
 * can start at once, while a monitor capture is left for watch to start. Frames come from a pool
 * handler, or in mode 4 from poll_frame, and both end in deliver under the device lock. watch,
 * called repeatedly, stops on pause or close, starts again, and reports how that goes. A
 * generation number raised by stop makes handlers of an older session do nothing.
 */
#include "capture/wgc_capture.h"

#include <cstdio>
#include <mutex>

#include "capture/capture_notes.h"
#include "capture/capture_settings.h"
#include "platform/sim/machine.h"

namespace qvcap {

namespace wgc = qvplat::capture;
namespace gpu = qvplat::gpu;

// State behind a Cap, held by shared pointer so that callbacks can keep a weak one and see when it
// is gone.
struct Cap::Core {
    std::shared_ptr<wgc::CaptureItem> item;
    std::shared_ptr<wgc::FramePool> pool;
    std::shared_ptr<wgc::CaptureSession> session;
    wgc::SizeInt32 size;
    std::atomic<std::uint8_t> closed{0};
    std::atomic<double> next_due{0.0};
    std::shared_ptr<gpu::Device> device;
    Latest* latest = nullptr;
    std::atomic<std::uint64_t>* frame_counter = nullptr;
    std::int32_t buffers = 2;
    bool monitor_mode = false;
    bool show_whole_screen = false;
    bool started = false;
    // Raised by each stop that had a session or pool; a handler compares it with the number it was
    // registered with.
    std::atomic<std::uint32_t> generation{0};
    bool hold_rearm = false;
    // Negative means not set, as for the other two times that start at -1.
    double hold_deadline = -1.0;
    double next_rearm = 0.0;
    double first_picture_deadline = -1.0;
    double first_rearm_time = -1.0;
    int rearm_count = 0;
    bool awaiting_first = false;
    std::uint64_t count_at_start = 0;
    std::int64_t last_polled_tick = -1;
    std::int64_t closed_token = 0;
    std::function<double()> clock;

    double now() const { return clock ? clock() : qpc_seconds(); }
};

namespace {

std::atomic<bool> g_border_note_said{false};

void print_err(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void print_error_line(const char* fmt, const qvplat::ComError& e) {
    std::fprintf(stderr, fmt, e.code(), e.message().c_str());
    std::fflush(stderr);
}

void too_old() {
    os_too_old().store(true);
    print_err("Quorvane needs Windows 10 version 1903 or newer");
    print_err(".\n");
}

// Copies an accepted frame into Latest (the caller holds the device lock).
void deliver(Cap::Core& c, wgc::FramePool& pool, wgc::Frame& frame) {
    Latest& latest = *c.latest;
    if (c.monitor_mode) publish_note(latest.note, display_capture_note(nullptr, c.show_whole_screen));
    // While a note is set the frame is left uncopied and uncounted, which is why watch does not
    // time a first picture then.
    if (latest.note.load() != nullptr) return;
    const wgc::SizeInt32 content = frame.content_size();
    const auto& texture = frame.surface();
    if (!texture) return;
    const gpu::TextureDesc desc = texture->desc();
    if (!(content == c.size)) {
        c.size = content;
        // The pool gets the new size for later frames; this one is still copied, by its texture's
        // own size.
        pool.recreate(c.device, wgc::pixel_format_bgra8, c.buffers, content);
    }
    if (latest.ensure_target(*c.device, desc) && c.device->copy_resource(*latest.write.texture, *texture) == gpu::s_ok) {
        latest.pending.store(1);
        latest.frame_count.fetch_add(1);
        if (c.frame_counter != nullptr) c.frame_counter->fetch_add(1);
        captured_frames().fetch_add(1);
    }
}

// The frame-arrived handler: the Cap's state is held weakly, so a Cap that is
// gone is never touched.
void on_frame_arrived(const std::weak_ptr<Cap::Core>& weak, std::uint32_t gen, wgc::FramePool& pool) {
    auto c = weak.lock();
    if (!c) return;
    gpu::DeviceLockGuard lock(c->device->multithread());
    try {
        // A handler can have waited for the lock while stop ran; then its session is over.
        if (c->generation.load() != gen) return;
        const double now = c->now();
        const auto& settings = capture_settings();
        const int mode = settings.mode.load();
        if (mode != 0 && now < c->next_due.load()) {
            // An early frame is either thrown away, which frees its pool buffer, or with
            // hold_early left in the pool.
            if (!settings.hold_early.load())
                if (auto f = pool.try_get_next_frame()) f->close();
            return;
        }
        if (auto f = pool.try_get_next_frame()) {
            c->next_due.store(next_due_time(now, mode));
            // Checked again because stop raises the generation before it takes the lock, so it can
            // change while this runs.
            if (c->generation.load() == gen) deliver(*c, pool, *f);
            f->close();
        }
    } catch (const qvplat::ComError&) {
    }
}

}  // namespace

Cap::Cap() : c_(std::make_shared<Core>()) {}

Cap::~Cap() {
    if (!c_) return;
    stop();
    if (c_->item && c_->closed_token != 0) c_->item->remove_closed(c_->closed_token);
    c_->session.reset();
    c_->pool.reset();
    c_->item.reset();
    c_->device.reset();
}

bool Cap::closed() const { return c_->closed.load() != 0; }
bool Cap::started() const { return c_->started; }
bool Cap::monitor_mode() const { return c_->monitor_mode; }
std::uint32_t Cap::generation() const { return c_->generation.load(); }
int Cap::rearm_count() const { return c_->rearm_count; }
std::shared_ptr<wgc::FramePool> Cap::pool() const { return c_->pool; }
void Cap::set_clock_for_test(std::function<double()> clock) { c_->clock = std::move(clock); }

// Makes pool and session from the item but starts nothing. False means the border cannot be turned
// off for a monitor; a window capture goes on with it.
bool Cap::prepare_session() {
    Core& c = *c_;
    c.size = c.item->size();
    c.next_due.store(0.0);
    c.pool = wgc::FramePool::create_free_threaded(c.device, wgc::pixel_format_bgra8, c.buffers, c.size);
    c.session = c.pool->create_capture_session(c.item);
    if (c.session->has_session2())
        c.session->set_cursor_capture_enabled(c.monitor_mode && capture_settings().pointer.load());
    if (c.session->has_session3()) {
        try {
            c.session->set_border_required(false);
        } catch (const qvplat::ComError&) {
            if (c.monitor_mode) return false;
        }
    } else {
        if (c.monitor_mode) return false;
        if (!g_border_note_said.exchange(true))
            print_err("note: this Windows shows a yellow capture border (border-off needs Windows 11)\n");
    }
    if (capture_settings().mode.load() != 4) {
        // Weak, because a strong pointer held by the pool, which Core owns, would be a cycle and
        // keep both alive.
        std::weak_ptr<Core> weak = c_;
        const std::uint32_t gen = c.generation.load();
        c.pool->add_frame_arrived([weak, gen](wgc::FramePool& pool) { on_frame_arrived(weak, gen, pool); });
    }
    return true;
}

void Cap::start() {
    Core& c = *c_;
    // Read before the capture starts, since a first frame may arrive at once and would otherwise
    // be counted in.
    c.count_at_start = c.latest->frame_count.load();
    c.session->start_capture();
    c.started = true;
    c.hold_deadline = -1.0;
    c.first_picture_deadline = -1.0;
    c.hold_rearm = false;
    c.next_rearm = 0.0;
    c.awaiting_first = true;
}

void Cap::stop() {
    Core& c = *c_;
    // A Cap whose item could not be made has no device or Latest yet, so nothing below may run for
    // it.
    if (!c.session && !c.pool) return;
    // Raised first, so handlers that get the lock later give up; taking the lock then waits for
    // one already running, and pending is cleared after it.
    c.generation.fetch_add(1);
    {
        gpu::DeviceLockGuard lock(c.device->multithread());
        c.latest->pending.store(0);
    }
    c.started = false;
    c.awaiting_first = false;
    c.first_picture_deadline = -1.0;
    // Closed without the device lock: a handler waiting for it must be able to finish.
    try {
        if (c.session) c.session->close();
    } catch (const qvplat::ComError&) {
    }
    try {
        if (c.pool) c.pool->close();
    } catch (const qvplat::ComError&) {
    }
    c.session.reset();
    c.pool.reset();
}

// Takes at most one frame for a tick higher than the last one, in mode 4. The caller must hold the
// device lock, as deliver needs it.
void Cap::poll_frame(std::int64_t tick) {
    Core& c = *c_;
    if (capture_settings().mode.load() != 4 || !c.started || tick <= c.last_polled_tick || !c.pool) return;
    c.last_polled_tick = tick;
    try {
        if (auto f = c.pool->try_get_next_frame()) {
            deliver_frame(*c.pool, *f);
            f->close();
        }
    } catch (const qvplat::ComError&) {
    }
}

void Cap::deliver_frame(wgc::FramePool& pool, wgc::Frame& frame) { deliver(*c_, pool, frame); }

// Called regularly to keep the capture going. Returns 0 once a picture has arrived, 1 while
// waiting with no failure so far, 2 when stopped by pause or close or waiting after a failure, and
// 3 when failures go on. Failures are counted until a first picture comes.
int Cap::watch(bool paused, double now, std::int64_t tick) {
    Core& c = *c_;
    const int e = c.rearm_count == 0 ? 1 : 2;
    // Failures at 100, 104 and 108 s: the third returns 2, as 8 s is under the limit of 10; a
    // fourth at 110 s returns 3. Each sets the next try 0.5 s later.
    auto failed = [&] {
        stop();
        const double t = c.now();
        if (c.rearm_count++ == 0) c.first_rearm_time = t;
        c.next_rearm = t + 0.5;
        return (c.rearm_count >= 3 && t - c.first_rearm_time >= 10.0) ? 3 : 2;
    };
    if (paused || c.closed.load() != 0) {
        c.hold_rearm = !c.monitor_mode;
        c.hold_deadline = -1.0;
        if (c.started) stop();
        return 2;
    }
    if (!c.started) {
        if (c.hold_rearm) {
            // The half second runs from the first call after the pause: resumed at 20.0, it starts
            // at 20.5 or later.
            if (c.hold_deadline < 0) c.hold_deadline = now + 0.5;
            if (now < c.hold_deadline) return e;
        }
        if (now < c.next_rearm) return e;
        try {
            if (!c.pool && !prepare_session()) return failed();
            start();
            return e;
        } catch (const qvplat::ComError& err) {
            print_error_line("capture re-arm failed 0x%08X: %s\n", err);
            return failed();
        }
    }
    if (!c.awaiting_first) return 0;
    if (capture_settings().mode.load() == 4 && tick >= 0 && c.latest->frame_count.load() == c.count_at_start) {
        gpu::DeviceLockGuard lock(c.device->multithread());
        poll_frame(tick);
    }
    if (c.latest->frame_count.load() != c.count_at_start) {
        c.awaiting_first = false;
        c.first_picture_deadline = -1.0;
        c.rearm_count = 0;
        c.first_rearm_time = -1.0;
        return 0;
    }
    const double t = c.now();
    // With a negative tick or a note set no picture is expected, so the 2 s limit is neither begun
    // nor checked.
    if (tick < 0 || c.latest->note.load() != nullptr) return e;
    if (c.first_picture_deadline < 0) c.first_picture_deadline = t + 2.0;
    if (t < c.first_picture_deadline) return e;
    if (c.rearm_count == 0) print_err("capture not running: WGC delivered no first picture\n");
    return failed();
}

std::unique_ptr<Cap> start_capture_item(std::unique_ptr<Cap> cap, std::shared_ptr<gpu::Device> device, Latest& latest,
                                        std::atomic<std::uint64_t>& frame_counter, bool monitor_mode,
                                        bool defer_start) {
    Cap::Core& c = *cap->c_;
    // Set before anything can fail, because the destructor's stop uses device and Latest once a
    // pool exists.
    c.device = std::move(device);
    c.latest = &latest;
    c.frame_counter = &frame_counter;
    c.buffers = capture_settings().mode.load() == 4 ? 1 : 2;
    c.monitor_mode = monitor_mode;
    try {
        if (monitor_mode && !wgc::CaptureSession::is_supported()) return nullptr;
        std::weak_ptr<Cap::Core> weak = cap->c_;
        c.closed_token = c.item->add_closed([weak] {
            if (auto s = weak.lock()) s->closed.exchange(1);
        });
        if (!cap->prepare_session()) return nullptr;
        if (!defer_start) cap->start();
        return cap;
    } catch (const qvplat::ComError& e) {
        print_error_line("capture start failed 0x%08X: %s\n", e);
        print_err("(capture needs the user's desktop session: run it on the gaming PC desktop, not over ssh)\n");
        return nullptr;
    }
}

std::unique_ptr<Cap> start_window_capture(qvplat::WindowHandle hwnd, std::shared_ptr<gpu::Device> device,
                                          Latest& latest, std::atomic<std::uint64_t>& frame_counter,
                                          bool defer_start) {
    const std::uint32_t b = os_build_number();
    if (b != 0 && b < 18362) {
        too_old();
        return nullptr;
    }
    auto cap = std::make_unique<Cap>();
    try {
        cap->c_->item = wgc::CaptureItem::create_for_window(hwnd);
    } catch (const qvplat::ComError& e) {
        // Build number 0 skipped the version test above, so here the class not being registered is
        // taken as the sign of an old Windows.
        if (b == 0 && e.code() == wgc::regdb_e_classnotreg)
            too_old();
        else
            print_error_line("capture start failed 0x%08X: %s\n", e);
        return nullptr;
    }
    return start_capture_item(std::move(cap), std::move(device), latest, frame_counter, false, defer_start);
}

std::unique_ptr<Cap> start_monitor_capture(qvplat::MonitorHandle monitor, std::shared_ptr<gpu::Device> device,
                                           Latest& latest, std::atomic<std::uint64_t>& frame_counter,
                                           bool show_whole_screen) {
    if (monitor == 0) return nullptr;
    auto cap = std::make_unique<Cap>();
    cap->c_->show_whole_screen = show_whole_screen;
    try {
        cap->c_->item = wgc::CaptureItem::create_for_monitor(monitor);
    } catch (const qvplat::ComError& e) {
        std::fprintf(stderr, "monitor capture unavailable 0x%08X: using DXGI duplication\n", e.code());
        std::fflush(stderr);
        return nullptr;
    }
    return start_capture_item(std::move(cap), std::move(device), latest, frame_counter, true, true);
}

void cap_reset(std::unique_ptr<Cap>& holder, std::unique_ptr<Cap> replacement) {
    // The old Cap is destroyed last, when the holder already has the replacement.
    std::unique_ptr<Cap> old = std::move(holder);
    holder = std::move(replacement);
    old.reset();
}

// Returns the first reason why the window gives no picture, closed before blocked before
// minimised, or null when there is none.
const char* window_capture_state(qvplat::WindowHandle hwnd, const Cap* cap) {
    if (hwnd == 0 || !qvplat::is_window(hwnd) || (cap != nullptr && cap->closed())) return "closed";
    auto info = qvplat::window_info(hwnd);
    if (!info) return "closed";
    if (info->display_affinity != 0) return "privacy-blocked";
    if (info->minimised) return "minimised";
    return nullptr;
}

std::uint32_t os_build_number() { return qvplat::sim::machine()->os_build; }

void reset_border_note_for_test() { g_border_note_said.store(false); }

}  // namespace qvcap
