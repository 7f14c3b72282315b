/*
 * Hands out frames of one monitor to a polling caller and keeps what it last reported, so that it
 * can answer with a time-out when nothing changed. The object is built with a single picture
 * texture; acquire_next_frame takes a frame from the script queue if there is one and otherwise
 * composes it, redrawing that same texture, and marks the frame as held. The pointer shape can be
 * read only while a frame is held, and release_frame must come before the next acquisition. The
 * script queue has its own lock, but the rest of the object has none, so one thread at a time
 * should use it.
 */
#include "platform/capture/duplication.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/system/clock.h"
#include "platform/sim/capture_state.h"
#include "platform/sim/content.h"
#include "platform/system/standin_cpu.h"

namespace qvplat::capture {
namespace {

// Raised before create makes its first check, so refused calls count as well.
std::atomic<std::uint64_t> g_create_calls{0};

// The result points into the machine passed in, so the caller must keep that machine alive while
// using it; null when either index is out of range.
const sim::Output* find_output(const sim::Machine& m, std::uint32_t adapter, std::uint32_t output) {
    if (adapter >= m.adapters.size() || output >= m.adapters[adapter].outputs.size()) return nullptr;
    return &m.adapters[adapter].outputs[output];
}

// Rows are stepped by row_pitch, which may be larger than width * 4.
void fill(qvplat::gpu::Texture& t, std::uint32_t bgra) {
    std::uint8_t* p = t.slice(0);
    const auto& d = t.desc();
    for (std::uint32_t y = 0; y < d.height; ++y) {
        std::uint8_t* row = p + static_cast<std::size_t>(y) * t.row_pitch();
        for (std::uint32_t x = 0; x < d.width; ++x) std::memcpy(row + static_cast<std::size_t>(x) * 4, &bgra, 4);
    }
}

// Callers see success only by the pointer, so they test it for null before drawing.
std::shared_ptr<qvplat::gpu::Texture> make_picture(std::uint32_t w, std::uint32_t h) {
    qvplat::gpu::TextureDesc d;
    d.width = w;
    d.height = h;
    d.bind_flags = qvplat::gpu::bind_shader_resource | qvplat::gpu::bind_render_target;
    std::shared_ptr<qvplat::gpu::Texture> t;
    qvplat::gpu::Texture::create(d, t);
    return t;
}

}  // namespace

void ScriptedFrames::push(ScriptedFrame f) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(f));
}

// The test and the removal share one lock, so two consumers cannot take the same frame; f is left
// alone when the queue is empty.
bool ScriptedFrames::pop(ScriptedFrame& f) {
    std::lock_guard lk(mu_);
    if (q_.empty()) return false;
    f = std::move(q_.front());
    q_.pop_front();
    return true;
}

std::size_t ScriptedFrames::size() const {
    std::lock_guard lk(mu_);
    return q_.size();
}

std::uint64_t Duplication::create_calls() { return g_create_calls.load(); }

std::uint32_t Duplication::create(qvplat::gpu::Device&, std::uint32_t adapter, std::uint32_t output,
                                  std::unique_ptr<Duplication>& out) {
    out.reset();
    g_create_calls.fetch_add(1);
    std::uint32_t code = 0;
    if (sim::take_dup_refusal(code)) return code;
    auto m = sim::machine();
    const sim::Output* o = find_output(*m, adapter, output);
    // Refusing an empty rectangle also keeps the unsigned casts and the texture size below above
    // zero.
    if (o == nullptr || !o->attached || o->rect.width() <= 0 || o->rect.height() <= 0) return dxgi_error_not_found;
    std::unique_ptr<Duplication> d(new Duplication());
    d->adapter_ = adapter;
    d->output_ = output;
    // acquire_composed compares the output with these values later. A denominator of 0 is stored
    // as 1, so 60/0 becomes 60/1 and can be divided.
    d->desc_ = {static_cast<std::uint32_t>(o->rect.width()), static_cast<std::uint32_t>(o->rect.height()),
                o->refresh_num, o->refresh_den == 0 ? 1 : o->refresh_den};
    d->picture_ = make_picture(d->desc_.width, d->desc_.height);
    if (!d->picture_) return 0x8007000Eu;
    out = std::move(d);
    return 0;
}

std::unique_ptr<Duplication> Duplication::scripted(std::shared_ptr<ScriptedFrames> frames, DuplicationDesc desc) {
    std::unique_ptr<Duplication> d(new Duplication());
    d->script_ = std::move(frames);
    d->desc_ = desc;
    d->picture_ = make_picture(desc.width, desc.height);
    return d;
}

Duplication::~Duplication() = default;

std::uint32_t Duplication::acquire_next_frame(std::uint32_t, FrameInfo& info,
                                              std::shared_ptr<qvplat::gpu::Texture>& resource) {
    info = FrameInfo{};
    resource.reset();
    if (held_) return dxgi_error_invalid_call;
    if (!script_) return acquire_composed(info, resource);
    ScriptedFrame f;
    if (!script_->pop(f)) return dxgi_error_wait_timeout;
    // A failing entry is used up but leaves held_ false, so no release_frame is due and the next
    // call moves on to the following entry.
    if (f.result != 0) return f.result;
    info = f.info;
    shape_ = f.shape;
    shape_bytes_ = std::move(f.shape_bytes);
    // A script may give shape bytes without their size: 4096 bytes with a size of 0 are reported
    // as 4096.
    if (info.pointer_shape_buffer_size == 0 && !shape_bytes_.empty())
        info.pointer_shape_buffer_size = static_cast<std::uint32_t>(shape_bytes_.size());
    if (picture_) fill(*picture_, f.bgra);
    held_ = true;
    resource = picture_;
    return 0;
}

std::uint32_t Duplication::acquire_composed(FrameInfo& info, std::shared_ptr<qvplat::gpu::Texture>& resource) {
    if (sim::take_access_lost()) return dxgi_error_access_lost;
    const auto faults = sim::capture_faults();
    if (faults.acquire_error != 0) return faults.acquire_error;
    auto m = sim::machine();
    const sim::Output* o = find_output(*m, adapter_, output_);
    // A monitor that went away or changed its mode ends the duplication.
    if (o == nullptr || !o->attached || static_cast<std::uint32_t>(o->rect.width()) != desc_.width ||
        static_cast<std::uint32_t>(o->rect.height()) != desc_.height || o->refresh_num != desc_.refresh_num ||
        (o->refresh_den == 0 ? 1 : o->refresh_den) != desc_.refresh_den)
        return dxgi_error_access_lost;

    const std::int64_t now = qvplat::perf_counter();
    const std::int64_t freq = qvplat::perf_frequency();
    const double rate = desc_.refresh_num == 0 ? 60.0 : static_cast<double>(desc_.refresh_num) / desc_.refresh_den;
    // Counts refreshes since the counter's zero: at 60 Hz and 2.51 s, 150.6 is floored to 150.
    // Calls within one refresh share an index and so get at most one new picture.
    const auto index = static_cast<std::int64_t>(std::floor(static_cast<double>(now) / freq * rate));

    const sim::Pointer p = sim::pointer_on_screen(*m);
    // The position is the shape's corner on this output (negative near its
    // top and left edges); the hot spot says which output the pointer is on.
    const std::int32_t px = p.x - o->rect.left, py = p.y - o->rect.top;
    // With the corner at x = 1915 and hot_x = 10 the hot spot is at 1925, outside an output
    // spanning 0 to 1920. Right and bottom edges are exclusive, so adjoining outputs do not both
    // show the pointer.
    const std::int32_t hot_x = p.x + p.shape.hot_x, hot_y = p.y + p.shape.hot_y;
    const bool visible = p.visible && hot_x >= o->rect.left && hot_x < o->rect.right && hot_y >= o->rect.top &&
                         hot_y < o->rect.bottom;
    // Until a first frame has been handed out, pointer_seen_ forces position and shape to be
    // reported even if they equal the defaults.
    const bool moved = !pointer_seen_ || px != last_px_ || py != last_py_ || visible != last_visible_;
    const ShapeInfo shape{p.shape.type, p.shape.width, p.shape.height, p.shape.pitch, p.shape.hot_x, p.shape.hot_y};
    const bool new_shape = !pointer_seen_ || p.shape.bytes != last_shape_seen_ ||
                           std::memcmp(&shape, &last_shape_info_seen_, sizeof shape) != 0;
    // A refresh presents a new picture only when something on the monitor changed.
    const auto time_ms = static_cast<std::int64_t>(qvplat::tick_count_ms());
    const std::uint64_t scene = sim::monitor_scene(*m, adapter_, output_, time_ms);
    // A change within an already presented refresh is not lost: last_scene_ stays old, so the next
    // index still sees a difference.
    const bool new_picture = index != last_index_ && scene != last_scene_;
    if (!new_picture && !moved && !new_shape) return dxgi_error_wait_timeout;

    if (new_picture) {
        // Turns the index back into ticks: 150 at 60 Hz with 10,000,000 ticks per second gives
        // 25,000,000. A result of 0 would mean no new picture, hence the 1 below.
        info.last_present_time = static_cast<std::int64_t>(static_cast<double>(index) / rate * freq);
        if (info.last_present_time == 0) info.last_present_time = 1;
        // Index 150 after 147 gives 3, including refreshes in which nothing changed.
        info.accumulated_frames = last_index_ < 0 ? 1u : static_cast<std::uint32_t>(index - last_index_);
        info.protected_masked_out = o->protected_content;
        const StandInWork drawing(StandIn::system);
        if (o->protected_content)
            fill(*picture_, 0xFF000000u);
        else
            sim::render_monitor(*m, adapter_, output_, time_ms, picture_->slice(0), picture_->row_pitch());
        last_index_ = index;
        last_scene_ = scene;
    }
    if (moved) {
        info.last_mouse_update_time = now;
        last_px_ = px;
        last_py_ = py;
        last_visible_ = visible;
    }
    info.pointer_visible = last_visible_;
    info.pointer_x = last_px_;
    info.pointer_y = last_py_;
    if (new_shape) {
        shape_ = shape;
        shape_bytes_ = p.shape.bytes;
        last_shape_seen_ = p.shape.bytes;
        last_shape_info_seen_ = shape;
        info.pointer_shape_buffer_size = static_cast<std::uint32_t>(shape_bytes_.size());
        // A new shape alone also counts as a pointer update, since a time of 0 would say that the
        // pointer did not change.
        if (info.last_mouse_update_time == 0) info.last_mouse_update_time = now;
    }
    pointer_seen_ = true;
    held_ = true;
    resource = picture_;
    return 0;
}

// required is set before the size test, so a caller can ask with a size of 0, allocate and call
// again. A composed frame without a new shape still answers with the latest one.
std::uint32_t Duplication::get_frame_pointer_shape(std::uint32_t buffer_size, std::uint8_t* buffer,
                                                   std::uint32_t& required, ShapeInfo& info) {
    if (!held_) return dxgi_error_invalid_call;
    required = static_cast<std::uint32_t>(shape_bytes_.size());
    if (buffer_size < required || (required > 0 && buffer == nullptr)) return dxgi_error_more_data;
    if (required > 0) std::memcpy(buffer, shape_bytes_.data(), required);
    info = shape_;
    return 0;
}

std::uint32_t Duplication::release_frame() {
    if (!held_) return dxgi_error_invalid_call;
    held_ = false;
    return 0;
}

}  // namespace qvplat::capture
