#pragma once
// The window-capture stand-in: capture items for a window or a monitor of the
// simulated desktop, free-threaded frame pools whose producer renders the
// item at its monitor's refresh rate on a thread of its own and raises
// frame-arrived there, and capture sessions with the pointer and border
// switches the simulated system offers. Failures are raised as ComError, as
// the platform's calls raise them; faults come from the simulated machine.
//
// Lifetime: handlers run on the producer (frame-arrived) and on the item's
// watcher (closed). Closing a pool or destroying an item waits for a handler
// that is running, unless it is called from that handler's own thread; so a
// caller must not hold a lock the handler takes while it closes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com_error.h"
#include "platform/system/desktop.h"
#include "platform/gpu/device.h"

namespace qvplat::capture {

inline constexpr std::uint32_t regdb_e_classnotreg = 0x80040154u;
inline constexpr std::uint32_t e_invalid_window = 0x80070578u;  // invalid window handle
inline constexpr std::uint32_t e_invalid_monitor = 0x80070057u;
inline constexpr std::uint32_t ro_e_closed = 0x80000013u;       // the object has been closed
inline constexpr std::uint32_t pixel_format_bgra8 = 87;

struct SizeInt32 {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const SizeInt32&) const = default;
};

class CaptureItem {
public:
    // CreateForWindow / CreateForMonitor: raise class not registered (or the
    // machine's item error) by fault, and an error for a window or monitor
    // that does not exist.
    static std::shared_ptr<CaptureItem> create_for_window(WindowHandle hwnd);
    static std::shared_ptr<CaptureItem> create_for_monitor(MonitorHandle monitor);
    ~CaptureItem();
    CaptureItem(const CaptureItem&) = delete;
    CaptureItem& operator=(const CaptureItem&) = delete;

    // The item's current size (the window's or the monitor's); the last
    // known size once it is gone.
    SizeInt32 size() const;
    bool is_monitor() const { return monitor_ != 0; }
    WindowHandle window() const { return window_; }
    MonitorHandle monitor() const { return monitor_; }

    // Closed: raised once, on the item's own thread, when the window goes or
    // the monitor is detached or removed.
    std::int64_t add_closed(std::function<void()> handler);
    void remove_closed(std::int64_t token);

    struct Watch;

private:
    CaptureItem() = default;
    // Starts the thread that raises Closed once gone() answers true.
    void watch_for_close(std::function<bool()> gone);
    WindowHandle window_ = 0;
    MonitorHandle monitor_ = 0;
    std::shared_ptr<Watch> watch_;
    std::thread watcher_;
};

class Frame {
public:
    SizeInt32 content_size() const { return content_size_; }
    const std::shared_ptr<qvplat::gpu::Texture>& surface() const { return surface_; }
    // IClosable::Close: gives the buffer back to the pool.
    void close();
    ~Frame();

    struct Slot;
    Frame(std::shared_ptr<Slot> slot, SizeInt32 content, std::shared_ptr<qvplat::gpu::Texture> surface)
        : slot_(std::move(slot)), content_size_(content), surface_(std::move(surface)) {}

private:
    std::shared_ptr<Slot> slot_;
    SizeInt32 content_size_;
    std::shared_ptr<qvplat::gpu::Texture> surface_;
};

class CaptureSession;

class FramePool {
public:
    // CreateFreeThreaded: buffers of the size given (B8G8R8A8 only).
    static std::shared_ptr<FramePool> create_free_threaded(std::shared_ptr<qvplat::gpu::Device> device,
                                                           std::uint32_t pixel_format, std::int32_t buffers,
                                                           SizeInt32 size);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Recreate: new buffers of the new size; frames already handed out stay.
    void recreate(std::shared_ptr<qvplat::gpu::Device> device, std::uint32_t pixel_format, std::int32_t buffers,
                  SizeInt32 size);
    std::shared_ptr<CaptureSession> create_capture_session(std::shared_ptr<CaptureItem> item);
    // TryGetNextFrame: the oldest waiting frame, or none.
    std::shared_ptr<Frame> try_get_next_frame();
    std::int64_t add_frame_arrived(std::function<void(FramePool&)> handler);
    void remove_frame_arrived(std::int64_t token);
    // IClosable::Close: stops the producer (waiting for a running handler
    // unless called from it) and drops waiting frames.
    void close();

    // Test view: recreate calls on this pool; frames produced.
    std::uint64_t recreate_count() const { return recreates_.load(); }
    std::uint64_t produced_count() const;

    struct State;

private:
    FramePool() = default;
    std::shared_ptr<State> st_;
    std::atomic<std::uint64_t> recreates_{0};
};

class CaptureSession {
public:
    // IsSupported (false when the machine says monitor capture is unsupported).
    static bool is_supported();
    // Whether the session offers the pointer switch and the border switch.
    bool has_session2() const { return session2_; }
    bool has_session3() const { return session3_; }
    void set_cursor_capture_enabled(bool on);   // raises when not offered
    void set_border_required(bool on);          // raises when not offered
    bool cursor_capture_enabled() const { return cursor_; }
    void start_capture();
    void close();

private:
    friend class FramePool;
    CaptureSession() = default;
    std::weak_ptr<FramePool::State> pool_state_;
    std::shared_ptr<CaptureItem> item_;
    bool session2_ = true;
    bool session3_ = true;
    bool cursor_ = true;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace qvplat::capture
