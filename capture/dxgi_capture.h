#pragma once
// Whole-screen capture through desktop duplication, on a thread of its own,
// into the same Latest record window capture feeds. The main loop holds the
// picture back through the record's phase (odd = held) and live-since time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/latest.h"
#include "capture/monitor_numbering.h"
#include "capture/pointer_blend.h"
#include "platform/capture/duplication.h"
#include "platform/gpu/device.h"

namespace qvcap {

struct DxgiCapture {
    std::thread thread;
    std::atomic<std::uint8_t> stop{0};
    std::atomic<std::uint8_t> lost{0};
    // Odd while the main loop holds the picture (a note is shown), +1 on
    // every change.
    std::atomic<std::uint32_t> phase{1};
    std::atomic<std::uint8_t> protected_content{0};
    // When the phase last became even (seconds).
    std::atomic<double> live_since{0.0};

    DxgiCapture() = default;
    DxgiCapture(const DxgiCapture&) = delete;
    DxgiCapture& operator=(const DxgiCapture&) = delete;
    // Stops the thread and waits for it.
    ~DxgiCapture();
};

// The main loop's switch: no change when the phase already tells `shown`;
// when a note ends, the time is stored first, then the phase moves on.
void dup_pause_set(DxgiCapture& d, bool shown, double now);
void dup_pause_set(DxgiCapture& d, bool shown);

// The copy decision for one acquired frame. accepting is the worker's flag
// (the last frame with new content was accepted); it is updated.
struct CopyCase {
    bool protected_set = false;
    bool live = false;         // phase unchanged and no note in Latest
    bool held = false;         // phase odd
    bool first = false;        // first frame of a new duplication in this phase
    bool new_content = false;  // present time or accumulated frames not 0
    double present_seconds = 0.0;
    double live_since = 0.0;
};
bool copy_decision(const CopyCase& c, bool& accepting);

// The pointer as the duplication thread keeps it.
struct PointerOverlay {
    bool visible = false;
    bool shape_valid = false;
    bool updated = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    qvplat::capture::ShapeInfo shape;
    std::vector<std::uint8_t> shape_buffer;
    std::shared_ptr<qvplat::gpu::Texture> staging;
    std::vector<std::uint8_t> pixels;
    bool gpu_tried = false;
    bool gpu_usable = false;
    bool shape_dirty = false;
};

// Draws the pointer into Latest's write slot (the caller holds the device
// lock). The GPU drawer needs its shaders, which this platform cannot make,
// so the CPU path draws.
void draw_pointer(qvplat::gpu::Device& device, Latest& latest, PointerOverlay& pointer);

struct DxgiWorker {
    DxgiCapture* record = nullptr;
    qvplat::gpu::Device* device = nullptr;
    Latest* latest = nullptr;
    std::atomic<std::uint64_t>* frame_counter = nullptr;
    bool show_whole_screen = false;
    // Makes a duplication of the captured output (DuplicateOutput).
    std::function<std::uint32_t(std::unique_ptr<qvplat::capture::Duplication>&)> duplicate;
    // The process-wide stop flag, when there is one.
    const std::atomic<bool>* process_stop = nullptr;
    // Where the thread's lines go (standard output when empty).
    std::function<void(const std::string&)> print;
};

// One pass of the duplication thread's loop at a time: tests drive it with
// their own clock; the thread runs it until stopped.
class DxgiPass {
public:
    explicit DxgiPass(DxgiWorker w);
    // Runs one pass at `now` (seconds); returns the milliseconds to sleep
    // before the next (0: none).
    int run_once(double now);
    bool has_duplication() const { return dup_ != nullptr; }
    const PointerOverlay& pointer() const { return pointer_; }

private:
    void say(const std::string& line);
    void drop_duplication();

    DxgiWorker w_;
    std::unique_ptr<qvplat::capture::Duplication> dup_;
    PointerOverlay pointer_;
    bool have_phase_ = false;
    std::uint32_t prev_phase_ = 0;
    double next_due_ = 0.0;
    // Per duplication.
    std::int64_t last_present_ = 0;
    std::uint32_t start_phase_ = 0, seen_phase_ = 0;
    bool first_after_start_ = false, need_first_ = false, accepting_ = false;
    bool unavailable_said_ = false;
    bool refresh_said_ = false;
    std::uint32_t said_num_ = 0, said_den_ = 0;
    // Statistics window.
    double stats_start_ = 0.0;
    long long acq_ = 0, new_ = 0, rep_ = 0, accum_ = 0, meta0_ = 0;
    std::uint32_t md_ = 0;
};

void dxgi_capture_thread(DxgiWorker w);

// Starts the duplication thread for an output: clears lost, starts the
// thread and prints "display capture: DXGI duplication".
bool start_dxgi_capture(DxgiCapture& record, const DxgiOutput& output, qvplat::gpu::Device& device, Latest& latest,
                        std::atomic<std::uint64_t>& frame_counter, bool show_whole_screen,
                        const std::atomic<bool>* process_stop = nullptr);

}  // namespace qvcap
