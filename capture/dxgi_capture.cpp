/*
 * Captures a monitor through DXGI desktop duplication and puts the newest picture into a Latest.
 * Starting it launches a thread that repeats one pass and sleeps for the milliseconds the pass
 * returns. A pass makes a duplication if there is none, acquires a frame, updates the flags and
 * the note, decides on a copy, then copies and draws the pointer under the device lock. The phase
 * counter links the pausing side to the thread: odd means held, and a change during a pass cancels
 * its copy. The thread uses the record, device and Latest by pointer, so they must outlive it.
 */
#include "capture/dxgi_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "capture/capture_notes.h"
#include "capture/capture_settings.h"
#include "common/caught.h"
#include "platform/system/clock.h"
#include "platform/process/thread_start.h"

namespace qvcap {

namespace dup = qvplat::capture;
namespace gpu = qvplat::gpu;

// The thread works on this record, so it must have ended before the members go away; the join
// waits for the pass under way.
DxgiCapture::~DxgiCapture() {
    stop.store(1);
    if (thread.joinable()) thread.join();
}

// Moves the phase on only when the state changes: from 4, shown makes it 5, a repeated call leaves
// 5, and not shown makes it 6. The load and the store are separate steps, so calls for one record
// must not overlap.
void dup_pause_set(DxgiCapture& d, bool shown, double now) {
    const std::uint32_t p = d.phase.load();
    if (((p & 1u) != 0) == shown) return;
    // Stored before the phase, so a pass that sees the new even phase also sees the new start time
    // and cannot judge frames by the old one.
    if (!shown) d.live_since.store(now);
    d.phase.store(p + 1);
}

void dup_pause_set(DxgiCapture& d, bool shown) { dup_pause_set(d, shown, qpc_seconds()); }

// accepting remembers whether the last content was fit to show, and frames without new content
// follow it. Content that arrives while held or not live clears it, so a mere pointer move
// afterwards cannot bring that picture out.
bool copy_decision(const CopyCase& c, bool& accepting) {
    if (c.protected_set) {
        accepting = false;
        return false;
    }
    if (!c.live || c.held) {
        if (c.first || c.new_content) accepting = false;
        return false;
    }
    // The first frame of a new duplication carries the whole current desktop, so it is taken
    // whatever its present time.
    if (c.first) {
        accepting = true;
        return true;
    }
    if (c.new_content) {
        // With live_since 20.0, content presented at 19.9 dates from the pause and is refused,
        // while 20.1 is accepted. A present time of 0 cannot be placed and is refused as well.
        accepting = c.present_seconds != 0.0 && c.present_seconds >= c.live_since;
        return accepting;
    }
    return accepting;
}

namespace {

// The GPU drawer needs compiled shaders, which cannot be made on this
// platform: it never becomes usable, and the CPU path draws. Done (nothing to
// draw) for a hidden pointer or an unusable shape, as on the GPU path.
bool draw_pointer_gpu(PointerOverlay& p) {
    const PointerShapeInfo info{p.shape.type, p.shape.width, p.shape.height, p.shape.pitch};
    if (!p.visible || !p.shape_valid || !pointer_shape_usable(info, p.shape_buffer.size())) return true;
    if (!p.gpu_tried) {
        p.gpu_tried = true;
        p.gpu_usable = false;
    }
    return false;
}

}  // namespace

// Reads back only the region under the pointer, blends the shape in system memory and writes the
// result into the target. The target must already hold the fresh desktop copy; the caller here
// holds the device lock throughout.
void draw_pointer(gpu::Device& device, Latest& latest, PointerOverlay& p) {
    if (draw_pointer_gpu(p)) return;
    auto& tex = latest.write.texture;
    if (!tex || tex->desc().format != gpu::Format::bgra8) return;
    const PointerShapeInfo info{p.shape.type, p.shape.width, p.shape.height, p.shape.pitch};
    if (info.width == 0 || pointer_drawn_height(info) == 0) return;
    const int tw = static_cast<int>(tex->desc().width), th = static_cast<int>(tex->desc().height);
    const PointerRegion r = pointer_region(p.x, p.y, info, tw, th);
    if (r.empty()) return;
    // Made once at the largest pointer side and kept in the overlay, so later frames need no new
    // texture.
    if (!p.staging) {
        gpu::TextureDesc d;
        d.width = pointer_max_side;
        d.height = pointer_max_side;
        d.format = tex->desc().format;
        d.usage = gpu::Usage::staging;
        d.cpu_access = gpu::cpu_access_read;
        if (device.create_texture(d, p.staging) != gpu::s_ok) return;
    }
    const gpu::Box box{static_cast<std::uint32_t>(r.x0), static_cast<std::uint32_t>(r.y0),
                       static_cast<std::uint32_t>(r.x1), static_cast<std::uint32_t>(r.y1)};
    if (device.copy_subresource_region(*p.staging, 0, 0, 0, *tex, 0, &box) != gpu::s_ok) return;
    gpu::Mapped m;
    if (device.map(*p.staging, 0, gpu::MapKind::read, m) != gpu::s_ok) return;
    // Mapped rows may be padded. The rows are packed tightly for blending: a region 32 pixels wide
    // takes 128 bytes a row, whatever row_pitch is.
    const std::size_t row = static_cast<std::size_t>(r.x1 - r.x0) * 4;
    p.pixels.resize(row * static_cast<std::size_t>(r.y1 - r.y0));
    for (int y = 0; y < r.y1 - r.y0; ++y)
        std::memcpy(p.pixels.data() + row * static_cast<std::size_t>(y), m.data + static_cast<std::size_t>(y) * m.row_pitch,
                    row);
    device.unmap(*p.staging, 0);
    if (blend_pointer_pixels(p.pixels.data(), row, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, p.shape_buffer.data(),
                             p.shape_buffer.size(), info, p.x, p.y)) {
        // UpdateSubresource of the region.
        std::uint8_t* dst = tex->slice(0);
        for (int y = 0; y < r.y1 - r.y0; ++y)
            std::memcpy(dst + static_cast<std::size_t>(r.y0 + y) * tex->row_pitch() + static_cast<std::size_t>(r.x0) * 4,
                        p.pixels.data() + row * static_cast<std::size_t>(y), row);
    }
}

DxgiPass::DxgiPass(DxgiWorker w) : w_(std::move(w)) {}

void DxgiPass::say(const std::string& line) {
    if (w_.print) {
        w_.print(line);
    } else {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

void DxgiPass::drop_duplication() { dup_.reset(); }

// Does one step and returns the milliseconds to wait before the next, 0 meaning at once. now is in
// performance-counter seconds, like live_since and the due times. The paced wait is rounded up and
// kept within 1 to 20 ms: 3.2 ms to go gives 4, and 50 gives 20, so a phase change is noticed
// soon.
int DxgiPass::run_once(double now) {
    DxgiCapture& rec = *w_.record;
    Latest& latest = *w_.latest;
    auto& settings = capture_settings();
    const int mode = settings.mode.load();

    // 1. The phase; a new phase makes the next frame due at once.
    const std::uint32_t p = rec.phase.load();
    if (!have_phase_ || p != prev_phase_) next_due_ = 0.0;
    have_phase_ = true;
    prev_phase_ = p;
    const bool held = (p & 1u) != 0;

    // 2. While held, go on only to notice protected content or to retry a lost one.
    if (held && !((rec.protected_content.load() != 0 && dup_) || (!dup_ && rec.lost.load() != 0))) return 2;

    // 3. Paced modes wait for the next due time.
    if ((mode == 4 || (mode != 0 && settings.hold_early.load())) && dup_ && next_due_ - now > 0)
        return std::max(1, std::min(20, static_cast<int>(std::ceil((next_due_ - now) * 1000.0))));

    // 4. Make a duplication when there is none.
    if (!dup_) {
        if (rec.phase.load() != p) return 0;
        // With a null state only a placement note can come back, so no duplication is made while
        // the game is not in front.
        if (const char* note = display_capture_note(nullptr, w_.show_whole_screen)) {
            publish_note(latest.note, note);
            return 2;
        }
        const std::uint32_t h = w_.duplicate ? w_.duplicate(dup_) : dup::dxgi_error_unsupported;
        // A success code without an object counts as a failure too. The message is printed once
        // per run of failures, as the next success resets its flag.
        if (h != 0 || !dup_) {
            dup_.reset();
            rec.lost.store(1);
            if (!unavailable_said_) {
                char line[96];
                std::snprintf(line, sizeof line, "display capture unavailable (0x%08X): retrying every 0.5 s\n", h);
                say(line);
                unavailable_said_ = true;
            }
            return 500;
        }
        unavailable_said_ = false;
        const dup::DuplicationDesc d = dup_->desc();
        // Duplications may be remade often, so the line is repeated only when the refresh rate
        // differs from the last one printed.
        if (!refresh_said_ || d.refresh_num != said_num_ || d.refresh_den != said_den_) {
            char line[96];
            std::snprintf(line, sizeof line, "dxgi: refresh=%u/%u mode=%ux%u\n", d.refresh_num, d.refresh_den, d.width,
                          d.height);
            say(line);
            refresh_said_ = true;
            said_num_ = d.refresh_num;
            said_den_ = d.refresh_den;
        }
        last_present_ = 0;
        // Remembers the phase the duplication was made in; its first frame gets the special
        // treatment only if that phase still holds.
        start_phase_ = seen_phase_ = p;
        first_after_start_ = need_first_ = true;
        accepting_ = false;
        rec.lost.store(0);
        // Position and shape came from the former duplication; nothing is drawn until the new one
        // reports them.
        pointer_.visible = pointer_.shape_valid = pointer_.updated = false;
        next_due_ = 0.0;
        stats_start_ = now;
        acq_ = new_ = rep_ = accum_ = meta0_ = 0;
        md_ = 0;
    }

    // 5. One frame, without waiting.
    dup::FrameInfo info;
    std::shared_ptr<gpu::Texture> resource;
    // A zero timeout returns at once, which leaves all waiting to the thread loop, where a stop is
    // noticed.
    const std::uint32_t hr = dup_->acquire_next_frame(0, info, resource);

    // 6. Statistics over windows of at least 5 s.
    if (hr == 0) {
        ++acq_;
        accum_ += info.accumulated_frames;
        md_ = std::max(md_, info.total_metadata_buffer_size);
        // A present time of 0 means the desktop image did not change, as with a pure pointer move;
        // the same time as before is counted as a repeat.
        if (info.last_present_time == 0) {
            ++meta0_;
        } else if (info.last_present_time == last_present_) {
            ++rep_;
        } else {
            ++new_;
            last_present_ = info.last_present_time;
        }
    }
    if (now - stats_start_ >= 5.0) {
        if (acq_ > 0) {
            const dup::DuplicationDesc d = dup_->desc();
            char line[192];
            std::snprintf(line, sizeof line, "dxgi: s=%.0f acq=%lld new=%lld rep=%lld accum=%lld meta0=%lld md=%u refresh=%u/%u\n",
                          now - stats_start_, acq_, new_, rep_, accum_, meta0_, md_, d.refresh_num, d.refresh_den);
            say(line);
        }
        acq_ = new_ = rep_ = accum_ = meta0_ = 0;
        md_ = 0;
        stats_start_ = now;
    }

    // 7. Nothing new, or the duplication is gone.
    if (hr == dup::dxgi_error_wait_timeout) return 2;
    // No frame is held after a failed acquire, so there is nothing to release. Returning 0 lets
    // the next pass try a new duplication at once; if that fails, the 500 ms wait applies.
    if (hr != 0) {
        drop_duplication();
        rec.lost.store(1);
        return 0;
    }

    // 8. What the frame brings.
    rec.lost.store(0);
    const bool new_content = info.last_present_time != 0 || info.accumulated_frames != 0;
    // A pointer-only frame says nothing about the content, so it must not clear the protected
    // flag.
    if (first_after_start_ || new_content || info.protected_masked_out)
        rec.protected_content.store(info.protected_masked_out ? 1 : 0);

    // 9. The note for where the game is, lost and protected.
    publish_note(latest.note, display_capture_note(nullptr, w_.show_whole_screen));

    // 10. Live, first, and a new phase seen.
    const bool live = rec.phase.load() == p && latest.note.load() == nullptr;
    const bool first = first_after_start_ && start_phase_ == p;
    first_after_start_ = false;
    // After a phase change the next copy must go out and be counted as a picture, even when its
    // frame brings only a pointer move.
    if (seen_phase_ != p) {
        seen_phase_ = p;
        need_first_ = true;
    }

    // 11. Whether to copy.
    CopyCase c;
    c.protected_set = rec.protected_content.load() != 0;
    c.live = live;
    c.held = held;
    c.first = first;
    c.new_content = new_content;
    // The present time is in performance-counter ticks: 25,000,000 ticks at 10,000,000 per second
    // make 2.5 s, on the same clock as live_since.
    c.present_seconds =
        static_cast<double>(info.last_present_time) / static_cast<double>(qvplat::perf_frequency());
    c.live_since = rec.live_since.load();
    // Asked for each acquired frame, even one that pacing drops below, so that accepting_ keeps up
    // with the content.
    bool copy = copy_decision(c, accepting_);

    // 12. The pointer.
    const bool pointer_on = settings.pointer.load();
    if (pointer_on) {
        // A zero update time means the pointer fields carry nothing new, so the last position is
        // kept.
        if (info.last_mouse_update_time != 0) {
            pointer_.visible = info.pointer_visible;
            pointer_.x = info.pointer_x;
            pointer_.y = info.pointer_y;
            pointer_.updated = true;
        }
        if (info.pointer_shape_buffer_size >= 1 && info.pointer_shape_buffer_size <= pointer_shape_max_bytes) {
            pointer_.shape_buffer.resize(std::max<std::size_t>(pointer_.shape_buffer.size(), info.pointer_shape_buffer_size));
            std::uint32_t required = 0;
            dup::ShapeInfo shape;
            if (dup_->get_frame_pointer_shape(static_cast<std::uint32_t>(pointer_.shape_buffer.size()),
                                              pointer_.shape_buffer.data(), required, shape) == 0) {
                // Cut to the bytes reported, because the shape check and the blending take the
                // buffer's size as the length of the shape.
                pointer_.shape_buffer.resize(required);
                pointer_.shape = shape;
                pointer_.shape_valid = pointer_.updated = pointer_.shape_dirty = true;
            } else {
                pointer_.shape_valid = false;
            }
        }
    }

    // 13. The copy.
    if (copy && info.last_present_time == 0 && !need_first_) copy = pointer_on && pointer_.updated;
    if (copy && now < next_due_) copy = false;
    if (copy) {
        // Mode 0 is paced like mode 1 here: at 60 frames a second, copies are at least 1/90 s
        // apart. The time is set before the copy, so a failed attempt also waits its turn.
        next_due_ = next_due_time(now, mode == 0 ? 1 : mode);
        gpu::DeviceLockGuard lock(w_.device->multithread());
        // The phase or note may have changed since the decision, so both are checked again under
        // the lock. Clearing accepting_ also stops later pointer-only frames until content is
        // accepted anew.
        if (rec.phase.load() != p || latest.note.load() != nullptr) {
            accepting_ = false;
        } else if (resource && latest.ensure_target(*w_.device, resource->desc())) {
            if (w_.device->copy_resource(*latest.write.texture, *resource) == gpu::s_ok) {
                if (pointer_on) draw_pointer(*w_.device, latest, pointer_);
                pointer_.updated = false;
                // Only pictures raise these counters. A pointer redraw still sets pending and
                // frame_count below, since the target did change.
                if (info.last_present_time != 0 || need_first_) {
                    if (w_.frame_counter != nullptr) w_.frame_counter->fetch_add(1);
                    captured_frames().fetch_add(1);
                }
                need_first_ = false;
                latest.pending.store(1);
                latest.frame_count.fetch_add(1);
            }
        }
    }

    // 14. Every acquired frame goes back.
    dup_->release_frame();
    return 0;
}

// The two pointers are taken out first because w is then moved into the pass; the loop needs them
// for its stop checks.
void dxgi_capture_thread(DxgiWorker w) {
    DxgiCapture* rec = w.record;
    const std::atomic<bool>* process_stop = w.process_stop;
    DxgiPass pass(std::move(w));
    while (rec->stop.load() == 0 && (process_stop == nullptr || !process_stop->load())) {
        const int ms = pass.run_once(qpc_seconds());
        if (ms > 0) {
            // Sleep in short steps so a stop is noticed within a few ms.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < until && rec->stop.load() == 0)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    until - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
        }
    }
}

bool start_dxgi_capture(DxgiCapture& record, const DxgiOutput& output, gpu::Device& device, Latest& latest,
                        std::atomic<std::uint64_t>& frame_counter, bool show_whole_screen,
                        const std::atomic<bool>* process_stop) {
    // A joinable thread means the record has been started before; even if that thread has ended,
    // it must be joined first.
    if (record.thread.joinable()) return false;
    record.lost.store(0);
    DxgiWorker w;
    w.record = &record;
    w.device = &device;
    w.latest = &latest;
    w.frame_counter = &frame_counter;
    w.show_whole_screen = show_whole_screen;
    w.process_stop = process_stop;
    // Copied by value, so the callback does not depend on output living on after this call.
    const std::uint32_t adapter = output.adapter, out = output.output;
    gpu::Device* dev = &device;
    w.duplicate = [dev, adapter, out](std::unique_ptr<dup::Duplication>& d) {
        return dup::Duplication::create(*dev, adapter, out, d);
    };
    try {
        record.thread = qvplat::start_thread("qv-dxgi", [w = std::move(w)]() mutable { dxgi_capture_thread(std::move(w)); });
    } catch (...) {
        // A failed thread start becomes a false result instead of an exception.
        qv::log_caught("display capture thread");
        return false;
    }
    std::fputs("display capture: DXGI duplication\n", stdout);
    std::fflush(stdout);
    return true;
}

}  // namespace qvcap
