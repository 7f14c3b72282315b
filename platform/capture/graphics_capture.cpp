/*
 * Delivers pictures of a window or monitor through a pool of frames that a background thread
 * fills. A CaptureItem names the target and polls on its own thread whether it is gone; a
 * CaptureSession starts one producer thread on the pool's State, which draws the target, queues a
 * frame and then calls the handlers. A frame occupies one of the pool's buffers until it is
 * closed, so a consumer that keeps its frames holds up production. Handlers run on these
 * background threads with no lock of this code held, so they may call back into the pool or item.
 */
#include "platform/capture/graphics_capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>

#include "platform/system/clock.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/content.h"
#include "platform/system/standin_cpu.h"
#include "platform/process/thread_start.h"

namespace qvplat::capture {
namespace {

using Clock = std::chrono::steady_clock;

// The item's monitor refresh rate (60 when unknown).
double refresh_of(const sim::Machine& m, const ScreenRect& r) {
    const sim::Output* best = nullptr;
    std::int64_t best_area = 0;
    for (const auto& a : m.adapters)
        for (const auto& o : a.outputs) {
            if (!o.attached) continue;
            const std::int64_t w = std::min(o.rect.right, r.right) - std::max(o.rect.left, r.left);
            const std::int64_t h = std::min(o.rect.bottom, r.bottom) - std::max(o.rect.top, r.top);
            // Both lengths are tested because rectangles apart on both axes give two negatives
            // with a positive product, such as -100 * -50. The output with the largest overlap
            // wins: a window with 700 columns on one monitor and 300 on the next gets the first
            // one's rate. A tie keeps the earlier output.
            if (w > 0 && h > 0 && w * h > best_area) {
                best_area = w * h;
                best = &o;
            }
        }
    if (best == nullptr || best->refresh_num == 0) return 60.0;
    return static_cast<double>(best->refresh_num) / (best->refresh_den == 0 ? 1 : best->refresh_den);
}

bool still(const sim::Content& c) { return !sim::content_animates(c); }

// Takes the machine as an argument so that a caller can look up the monitor in the same reading it
// draws from.
std::optional<MonitorInfo> monitor_in(const sim::Machine& machine, MonitorHandle h) {
    for (const auto& m : monitors_of(machine))
        if (m.handle == h) return m;
    return std::nullopt;
}

std::optional<MonitorInfo> monitor_by_handle(MonitorHandle h) { return monitor_in(*sim::machine(), h); }

// Joins a thread, or lets it go when this is that thread.
void end_thread(std::thread& t) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process, hence the detach. This happens when a handler closes the pool or drops the last
    // reference to its owner from the background thread.
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

// Draws the pointer the way the system does into a picture whose top-left is
// at desktop (ox, oy): colour shapes blend by their alpha, monochrome ones
// AND and XOR, masked ones XOR where the mask is set. Unusable shapes are
// not drawn.
void draw_system_pointer(const sim::Pointer& p, int ox, int oy, gpu::Texture& t) {
    const sim::PointerShape& s = p.shape;
    if (!p.visible || s.width == 0 || s.height == 0 ||
        static_cast<std::uint64_t>(s.height) * s.pitch > s.bytes.size())
        return;
    const bool mono = s.type == 1;
    // Monochrome shapes pack eight pixels into a byte, so a width of 32 needs a pitch of at least
    // 4; the two colour types take four bytes per pixel and need 128. Any other type is refused.
    if (mono ? static_cast<std::uint64_t>(s.pitch) * 8 < s.width
             : (s.type != 2 && s.type != 4) || s.pitch < static_cast<std::uint64_t>(s.width) * 4)
        return;
    const int w = static_cast<int>(t.desc().width), h = static_cast<int>(t.desc().height);
    // A monochrome shape stacks its AND mask on top of its XOR mask, so a height of 64 means 32
    // drawn rows.
    const int rows = static_cast<int>(mono ? s.height / 2 : s.height);
    for (int sy = 0; sy < rows; ++sy) {
        const int y = p.y - oy + sy;
        // Clipping is done per row and per pixel, so a pointer partly off the picture still shows
        // its remaining part.
        if (y < 0 || y >= h) continue;
        const std::uint8_t* srow = s.bytes.data() + static_cast<std::size_t>(sy) * s.pitch;
        for (int sx = 0; sx < static_cast<int>(s.width); ++sx) {
            const int x = p.x - ox + sx;
            if (x < 0 || x >= w) continue;
            std::uint8_t* px = t.slice(0) + static_cast<std::size_t>(y) * t.row_pitch() + static_cast<std::size_t>(x) * 4;
            if (mono) {
                // The leftmost pixel is the highest bit: sx = 10 reads byte 1 with the mask 0x20.
                const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (sx & 7));
                const bool a = (srow[sx / 8] & bit) != 0;
                // The XOR mask starts height / 2 rows further on: 128 bytes for a height of 64 and
                // a pitch of 4.
                const bool xo = (srow[static_cast<std::size_t>(s.height / 2) * s.pitch + static_cast<std::size_t>(sx / 8)] & bit) != 0;
                // AND 0 with XOR 0 gives black, 0 with 1 white, 1 with 0 leaves the pixel, and 1
                // with 1 inverts it. Only three channels are touched, so the picture's alpha
                // stays.
                for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((a ? px[c] : 0) ^ (xo ? 255 : 0));
            } else {
                const std::uint8_t* sp = srow + static_cast<std::size_t>(sx) * 4;
                // Adding 127 rounds to the nearest value: 200 at alpha 128 over 100 is (25600 +
                // 12700 + 127) / 255 = 150. In a masked shape a zero alpha byte replaces the pixel
                // instead of combining with it.
                for (int c = 0; c < 3; ++c)
                    px[c] = s.type == 2 ? static_cast<std::uint8_t>((sp[c] * sp[3] + px[c] * (255 - sp[3]) + 127) / 255)
                                        : static_cast<std::uint8_t>(sp[3] != 0 ? px[c] ^ sp[c] : sp[c]);
            }
        }
    }
}

}  // namespace

// ---- items ----

struct CaptureItem::Watch {
    // Guards the fields below. The item and its watcher thread share the Watch, so it stays valid
    // for a detached watcher after the item is gone.
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    // Set once, so the handlers are called for one closing only, although later polls find the
    // target gone again.
    bool fired = false;
    std::int64_t next_token = 1;
    std::vector<std::pair<std::int64_t, std::function<void()>>> handlers;
    // The size at the last successful lookup, which size() goes on returning once the target has
    // disappeared.
    SizeInt32 last_size;
};

std::shared_ptr<CaptureItem> CaptureItem::create_for_window(WindowHandle hwnd) {
    const auto faults = sim::capture_faults();
    if (faults.class_not_registered) throw ComError(regdb_e_classnotreg, "Class not registered");
    if (faults.item_error != 0) throw ComError(faults.item_error, "The capture item could not be made");
    auto info = window_info(hwnd);
    if (!info) throw ComError(e_invalid_window, "Invalid window handle.");
    std::shared_ptr<CaptureItem> item(new CaptureItem());
    item->window_ = hwnd;
    item->watch_ = std::make_shared<Watch>();
    // Filled in before the watcher thread exists, so no lock is needed yet.
    item->watch_->last_size = {info->rect.width(), info->rect.height()};
    item->watch_for_close([hwnd] { return !is_window(hwnd); });
    return item;
}

void CaptureItem::watch_for_close(std::function<bool()> gone) {
    // The thread captures the Watch and not the item; holding the item would keep it alive and its
    // destructor would never stop the thread.
    auto w = watch_;
    watcher_ = start_thread("qv-wgc-item", [w, gone = std::move(gone)] {
        std::unique_lock lk(w->mu);
        while (!w->stop) {
            // Polls every 10 ms, but a notification from the destructor ends the wait early. A
            // spurious wake-up just costs one more test.
            w->cv.wait_for(lk, std::chrono::milliseconds(10));
            if (w->stop) break;
            lk.unlock();
            const bool is_gone = gone();
            lk.lock();
            if (is_gone && !w->fired) {
                w->fired = true;
                // The handlers are copied and called without the lock, because one of them may
                // call add_closed or remove_closed, which take the same mutex. A handler removed
                // after the copy can therefore still be called.
                auto hs = w->handlers;
                lk.unlock();
                for (auto& h : hs) h.second();
                lk.lock();
            }
        }
    });
}

std::shared_ptr<CaptureItem> CaptureItem::create_for_monitor(MonitorHandle monitor) {
    const auto faults = sim::capture_faults();
    if (faults.class_not_registered) throw ComError(regdb_e_classnotreg, "Class not registered");
    if (faults.item_error != 0) throw ComError(faults.item_error, "The capture item could not be made");
    auto mi = monitor_by_handle(monitor);
    if (!mi || !mi->attached) throw ComError(e_invalid_monitor, "The parameter is incorrect.");
    std::shared_ptr<CaptureItem> item(new CaptureItem());
    item->monitor_ = monitor;
    item->watch_ = std::make_shared<Watch>();
    item->watch_->last_size = {mi->rect.width(), mi->rect.height()};
    // A monitor that is unplugged or taken off the desktop closes its item.
    item->watch_for_close([monitor] {
        const auto now = monitor_by_handle(monitor);
        return !now || !now->attached;
    });
    return item;
}

CaptureItem::~CaptureItem() {
    {
        // This lock must be released before end_thread below: the watcher needs the mutex to see
        // stop and leave, so joining with it held would deadlock.
        std::lock_guard lk(watch_->mu);
        watch_->stop = true;
        watch_->handlers.clear();
    }
    watch_->cv.notify_all();
    end_thread(watcher_);
}

SizeInt32 CaptureItem::size() const {
    std::lock_guard lk(watch_->mu);
    // A window handle of 0 marks a monitor item.
    if (window_ != 0) {
        if (auto info = window_info(window_)) watch_->last_size = {info->rect.width(), info->rect.height()};
    } else if (auto mi = monitor_by_handle(monitor_)) {
        watch_->last_size = {mi->rect.width(), mi->rect.height()};
    }
    return watch_->last_size;
}

std::int64_t CaptureItem::add_closed(std::function<void()> handler) {
    std::lock_guard lk(watch_->mu);
    const std::int64_t t = watch_->next_token++;
    watch_->handlers.emplace_back(t, std::move(handler));
    return t;
}

void CaptureItem::remove_closed(std::int64_t token) {
    std::lock_guard lk(watch_->mu);
    auto& hs = watch_->handlers;
    // An unknown token erases nothing, so removing a handler twice does no harm.
    hs.erase(std::remove_if(hs.begin(), hs.end(), [&](auto& h) { return h.first == token; }), hs.end());
}

// ---- pools and frames ----

struct Frame::Slot {
    // Weak, so that a frame kept by a consumer does not keep the pool's State alive; once that is
    // gone there is no count left to lower.
    std::weak_ptr<FramePool::State> pool;
    std::uint64_t generation = 0;
    bool released = false;
};

struct FramePool::State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool closed = false;
    // Set by the first start_capture, which refuses a second producer on the same pool.
    bool running = false;
    std::shared_ptr<gpu::Device> device;
    std::int32_t buffers = 1;
    SizeInt32 size;
    std::uint64_t generation = 1;   // +1 on every recreate
    std::int32_t in_use = 0;        // buffers of this generation not yet given back
    std::deque<std::shared_ptr<Frame>> ready;
    std::int64_t next_token = 1;
    std::vector<std::pair<std::int64_t, std::function<void(FramePool&)>>> handlers;
    FramePool* owner = nullptr;
    std::thread producer;
    // Atomic so that produced_count can read it without taking mu.
    std::atomic<std::uint64_t> produced{0};
};

// Gives the buffer back at most once; the destructor calls this too. It takes the State's mutex,
// so no frame may be closed or destroyed by a thread that already holds it. That is why recreate
// and the pool's close move queued frames out first.
void Frame::close() {
    if (!slot_ || slot_->released) return;
    slot_->released = true;
    if (auto st = slot_->pool.lock()) {
        std::lock_guard lk(st->mu);
        // A frame from before a recreate must not lower the new count: one of generation 1 closed
        // during generation 2 changes nothing.
        if (slot_->generation == st->generation && st->in_use > 0) --st->in_use;
    }
}

Frame::~Frame() { close(); }

std::shared_ptr<FramePool> FramePool::create_free_threaded(std::shared_ptr<gpu::Device> device, std::uint32_t format,
                                                           std::int32_t buffers, SizeInt32 size) {
    if (format != pixel_format_bgra8 || buffers < 1 || size.width <= 0 || size.height <= 0 || !device)
        throw ComError(0x80070057u, "The parameter is incorrect.");
    std::shared_ptr<FramePool> p(new FramePool());
    // No thread runs yet; production begins with a session's start_capture.
    p->st_ = std::make_shared<State>();
    p->st_->device = std::move(device);
    p->st_->buffers = buffers;
    p->st_->size = size;
    p->st_->owner = p.get();
    return p;
}

FramePool::~FramePool() { close(); }

void FramePool::recreate(std::shared_ptr<gpu::Device> device, std::uint32_t format, std::int32_t buffers,
                         SizeInt32 size) {
    if (format != pixel_format_bgra8 || buffers < 1 || size.width <= 0 || size.height <= 0 || !device)
        throw ComError(0x80070057u, "The parameter is incorrect.");
    std::deque<std::shared_ptr<Frame>> dropped;  // closed after the lock is let go
    std::lock_guard lk(st_->mu);
    if (st_->closed) throw ComError(ro_e_closed, "The object has been closed.");
    st_->device = std::move(device);
    st_->buffers = buffers;
    st_->size = size;
    // Frames still held by a consumer stop counting from here on. With two buffers both held,
    // in_use falls from 2 to 0 and production can go on at once.
    ++st_->generation;
    st_->in_use = 0;
    dropped.swap(st_->ready);
    recreates_.fetch_add(1);
}

std::shared_ptr<CaptureSession> FramePool::create_capture_session(std::shared_ptr<CaptureItem> item) {
    {
        std::lock_guard lk(st_->mu);
        if (st_->closed) throw ComError(ro_e_closed, "The object has been closed.");
    }
    const auto faults = sim::capture_faults();
    std::shared_ptr<CaptureSession> s(new CaptureSession());
    s->pool_state_ = st_;
    s->item_ = std::move(item);
    // The faults are read once here, so a later change does not affect what this session supports.
    s->session2_ = !faults.no_session2;
    s->session3_ = !faults.no_session3;
    return s;
}

// Returns the oldest queued frame, or null when none is ready. The buffer stays in use until that
// frame is closed, not just until it is taken.
std::shared_ptr<Frame> FramePool::try_get_next_frame() {
    std::lock_guard lk(st_->mu);
    if (st_->closed) throw ComError(ro_e_closed, "The object has been closed.");
    if (st_->ready.empty()) return nullptr;
    auto f = st_->ready.front();
    st_->ready.pop_front();
    return f;
}

std::int64_t FramePool::add_frame_arrived(std::function<void(FramePool&)> handler) {
    std::lock_guard lk(st_->mu);
    const std::int64_t t = st_->next_token++;
    st_->handlers.emplace_back(t, std::move(handler));
    return t;
}

void FramePool::remove_frame_arrived(std::int64_t token) {
    std::lock_guard lk(st_->mu);
    auto& hs = st_->handlers;
    hs.erase(std::remove_if(hs.begin(), hs.end(), [&](auto& h) { return h.first == token; }), hs.end());
}

// May be called again, as the destructor does: a second call finds the queue empty and no thread
// to join.
void FramePool::close() {
    if (!st_) return;
    std::thread t;
    std::deque<std::shared_ptr<Frame>> dropped;  // closed after the lock is let go
    std::vector<std::pair<std::int64_t, std::function<void(FramePool&)>>> handlers;
    {
        std::lock_guard lk(st_->mu);
        st_->stop = true;
        st_->closed = true;
        dropped.swap(st_->ready);
        handlers.swap(st_->handlers);
        // Moved out under the lock so that a single caller gets the thread to join. The join
        // itself comes after the lock is released, because the producer needs mu to finish.
        t = std::move(st_->producer);
    }
    dropped.clear();
    st_->cv.notify_all();
    end_thread(t);
}

std::uint64_t FramePool::produced_count() const { return st_->produced.load(); }

namespace {

// Renders one frame of the item into a texture of the pool's size; false when
// the item has nothing to show now.
struct Producer {
    // These strong references keep the State and the item alive for as long as the producer thread
    // runs.
    std::shared_ptr<FramePool::State> st;
    std::shared_ptr<CaptureItem> item;
    bool cursor = false;
    // What the last frame showed, for still windows.
    bool have_last = false;
    sim::Window last;
    SizeInt32 last_pool;
    std::uint32_t last_frame = 0;
    std::uint64_t last_scene = 0;
    sim::Pointer last_pointer;

    // Worked out again for each frame, so a window moved from a 60 Hz to a 144 Hz monitor changes
    // from about 16.7 ms to 6.9 ms.
    double interval() const {
        auto m = sim::machine();
        ScreenRect r;
        if (item->is_monitor()) {
            if (auto mi = monitor_in(*m, item->monitor())) r = mi->rect;
        } else if (const sim::Window* w = m->window(item->window())) {
            r = w->rect;
        }
        return 1.0 / refresh_of(*m, r);
    }

    void produce() {
        const auto faults = sim::capture_faults();
        if (faults.stalled) return;
        // One reading of the machine for the whole frame: sizes and outputs
        // taken from two readings disagree when the desktop changes between them.
        auto m = sim::machine();
        SizeInt32 content;
        const sim::Window* win = nullptr;
        const sim::Output* out = nullptr;
        std::size_t out_a = 0, out_o = 0;
        if (item->is_monitor()) {
            auto mi = monitor_in(*m, item->monitor());
            if (!mi || !mi->attached) return;
            out_a = mi->adapter;
            out_o = mi->output;
            // out, like win below, points into *m, so m has to be held until drawing ends.
            out = &m->adapters[out_a].outputs[out_o];
            content = {mi->rect.width(), mi->rect.height()};
        } else {
            win = m->window(item->window());
            if (win == nullptr || win->minimised) return;
            if (std::find(faults.still_windows.begin(), faults.still_windows.end(), win->hwnd) !=
                faults.still_windows.end())
                return;
            content = {win->rect.width(), win->rect.height()};
            if (content.width <= 0 || content.height <= 0) return;
        }
        SizeInt32 pool;
        std::uint64_t gen = 0;
        const std::int64_t t = static_cast<std::int64_t>(tick_count_ms());
        // These are read before the lock is taken, which keeps the locked section short.
        const std::uint32_t frame_no = win != nullptr ? sim::content_frame(win->content, t) : 0;
        const std::uint64_t scene = win == nullptr ? sim::monitor_scene(*m, out_a, out_o, t) : 0;
        // With the cursor off a default Pointer is compared each time, so pointer movement alone
        // does not cause a frame.
        const sim::Pointer pointer = cursor ? sim::pointer_on_screen(*m) : sim::Pointer{};
        {
            std::lock_guard lk(st->mu);
            if (st->stop) return;
            // Nothing new to show: a still window or monitor, or no new content frame yet.
            if (have_last && last_pool == st->size && pointer == last_pointer) {
                // This point is reached only with an unchanged pool size, so a recreate to another
                // size draws even a still window again.
                if (win != nullptr && last == *win && (still(win->content) || frame_no == last_frame)) return;
                if (win == nullptr && scene == last_scene) return;
            }
            // A full pool skips this refresh instead of waiting. With two buffers, two unclosed
            // frames stop production, whether they are queued or with the consumer.
            if (st->in_use >= st->buffers) return;
            // The buffer is reserved before drawing, and size and generation are copied with it,
            // because recreate may change them once the lock is gone.
            ++st->in_use;
            pool = st->size;
            gen = st->generation;
        }
        // Drawing the window or monitor is the desktop's work, not the capture's.
        std::optional<StandInWork> drawing(std::in_place, StandIn::system);
        gpu::TextureDesc d;
        d.width = static_cast<std::uint32_t>(pool.width);
        d.height = static_cast<std::uint32_t>(pool.height);
        d.bind_flags = gpu::bind_shader_resource | gpu::bind_render_target;
        std::shared_ptr<gpu::Texture> tex;
        auto slot = std::make_shared<Frame::Slot>();
        slot->pool = st;
        slot->generation = gen;
        if (gpu::Texture::create(d, tex) != gpu::s_ok) {
            // Closing a temporary frame returns the buffer reserved above; without it the pool
            // would have one fewer until the next recreate.
            Frame(slot, content, nullptr).close();
            return;
        }
        // Content is cropped and not scaled: a pool of 800x600 and content of 1000x500 share
        // 800x500.
        const int w = std::min(pool.width, content.width), h = std::min(pool.height, content.height);
        if (win != nullptr) {
            const sim::Content black{"black", 0, 60, 0};
            // A window with a non-zero affinity is drawn black instead of being skipped, so its
            // frames keep coming.
            sim::render_content_region(win->affinity != 0 ? black : win->content, t, content.width, content.height, 0,
                                       0, w, h, tex->slice(0), tex->row_pitch());
            last = *win;
            last_frame = frame_no;
        } else if (out->protected_content) {
            // Protected content is never captured: the monitor shows black.
            const sim::Content black{"black", 0, 60, 0};
            sim::render_content_region(black, t, content.width, content.height, 0, 0, w, h, tex->slice(0),
                                       tex->row_pitch());
        } else if (pool == content) {
            sim::render_monitor(*m, out_a, out_o, t, tex->slice(0), tex->row_pitch());
        } else {
            // render_monitor is given no target size, so the whole monitor is drawn into a buffer
            // of its own and only the shared part is copied, row by row because the pitches may
            // differ.
            std::vector<std::uint8_t> full(static_cast<std::size_t>(content.width) * content.height * 4);
            sim::render_monitor(*m, out_a, out_o, t, full.data(), static_cast<std::size_t>(content.width) * 4);
            for (int y = 0; y < h; ++y)
                std::copy_n(&full[static_cast<std::size_t>(y) * content.width * 4], static_cast<std::size_t>(w) * 4,
                            tex->slice(0) + static_cast<std::size_t>(y) * tex->row_pitch());
        }
        if (cursor) {
            // The pointer is in desktop coordinates: at x = 1930 over a window whose left edge is
            // 1900 it is drawn from column 30.
            const ScreenRect origin = win != nullptr ? win->rect : out->rect;
            draw_system_pointer(pointer, origin.left, origin.top, *tex);
        }
        last_pointer = pointer;
        last_pool = pool;
        last_scene = scene;
        have_last = true;
        // Ended before the handlers run, so their work is not counted as the desktop's drawing.
        drawing.reset();
        // The frame carries the content size even if the texture differs, which lets a consumer
        // notice that the pool should be recreated.
        auto frame = std::make_shared<Frame>(slot, content, std::move(tex));
        std::vector<std::function<void(FramePool&)>> hs;
        FramePool* owner = nullptr;
        {
            std::lock_guard lk(st->mu);
            // A recreate during drawing makes this picture outdated. frame is declared outside the
            // block, so its destructor, which locks mu, runs after the guard is released.
            if (st->stop || gen != st->generation) return;  // the frame gives its buffer back as it goes
            st->ready.push_back(std::move(frame));
            st->produced.fetch_add(1);
            // Copied so that the calls below run without mu; a handler may then take the frame or
            // close the pool. One removed after this copy can still be called once.
            for (auto& h : st->handlers) hs.push_back(h.second);
            owner = st->owner;
        }
        for (auto& h : hs) h(*owner);
    }
};

}  // namespace

// ---- sessions ----

bool CaptureSession::is_supported() { return !sim::capture_faults().monitor_unsupported; }

void CaptureSession::set_cursor_capture_enabled(bool on) {
    if (!session2_) throw ComError(0x80004002u, "No such interface supported");
    // Has to be set before start_capture, which copies the value into the producer.
    cursor_ = on;
}

// The argument is ignored; the call only reports whether the interface is there.
void CaptureSession::set_border_required(bool) {
    if (!session3_) throw ComError(0x80004002u, "No such interface supported");
}

void CaptureSession::start_capture() {
    if (closed_) throw ComError(ro_e_closed, "The object has been closed.");
    auto st = pool_state_.lock();
    if (!st) throw ComError(ro_e_closed, "The object has been closed.");
    // Held until the thread is stored in the State. The new thread waits at its own first lock,
    // and a close from elsewhere cannot miss it.
    std::lock_guard lk(st->mu);
    if (st->closed) throw ComError(ro_e_closed, "The object has been closed.");
    if (st->running || started_) throw ComError(0x8007139Fu, "The group or resource is not in the correct state.");
    started_ = true;
    st->running = true;
    Producer p;
    p.st = st;
    p.item = item_;
    p.cursor = cursor_;
    st->producer = start_thread("qv-wgc-pool", [p = std::move(p)]() mutable {
        auto next = Clock::now();
        std::unique_lock lk(p.st->mu);
        while (!p.st->stop) {
            lk.unlock();
            const double iv = p.interval();
            p.produce();
            // Counts from the previous due time and not from now, so drawing time does not add up:
            // at 60 Hz, 5 ms of work leaves a wait of about 11.7 ms.
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(iv));
            // After an overrun the schedule restarts from now, so missed refreshes are not made up
            // in a burst.
            if (next < Clock::now()) next = Clock::now();
            lk.lock();
            // The predicate lets the pool's close end the wait at once and ignores spurious
            // wake-ups.
            p.st->cv.wait_until(lk, next, [&] { return p.st->stop; });
        }
    });
}

// Bars a later start_capture on this session; the producer belongs to the pool and is stopped by
// FramePool::close.
void CaptureSession::close() { closed_ = true; }

}  // namespace qvplat::capture
