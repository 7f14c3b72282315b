/*
 * Plays a graphics device on the CPU: lists adapters and outputs from the simulated machine, makes
 * a device for one adapter, and copies, shrinks and clears pictures directly in the textures'
 * bytes. Work is finished when a call returns, so an event query needs no more than a flag. Most
 * operations answer with a status code and check their arguments before writing pixels. Beside the
 * pixels, the copies and BGRA clears keep one opaque flag per slice in step with what was drawn.
 */
#include "platform/gpu/device.h"

#include <algorithm>
#include <cstring>

#include "platform/system/desktop.h"
#include "platform/fault.h"
#include "platform/system/standin_cpu.h"
#include "platform/system/system_info.h"

namespace qvplat::gpu {

// An adapter's index is its position in the list; Device::create relies on that when it indexes
// the list with the caller's number.
std::vector<Adapter> adapters() {
    std::vector<Adapter> out;
    std::uint32_t i = 0;
    for (const auto& a : qvplat::graphics_adapters()) {
        Adapter x;
        x.index = i++;
        x.description = a.description;
        x.vendor_id = a.vendor_id;
        x.luid = a.luid;
        x.output_count = a.output_count;
        out.push_back(std::move(x));
    }
    return out;
}

// Monitors are matched by their adapter number and sorted by output number, so the order of the
// monitor list does not matter. An unknown adapter gives an empty list.
std::vector<AdapterOutput> adapter_outputs(std::uint32_t adapter_index) {
    std::vector<AdapterOutput> out;
    for (const auto& m : qvplat::monitors()) {
        if (m.adapter != adapter_index) continue;
        AdapterOutput o;
        o.index = m.output;
        o.device = m.device;
        o.left = m.rect.left;
        o.top = m.rect.top;
        o.right = m.rect.right;
        o.bottom = m.rect.bottom;
        o.attached = m.attached;
        o.monitor = m.handle;
        out.push_back(std::move(o));
    }
    std::sort(out.begin(), out.end(), [](const AdapterOutput& a, const AdapterOutput& b) { return a.index < b.index; });
    return out;
}

const char* vendor_name(std::uint32_t vendor_id) {
    switch (vendor_id) {
    case vendor_nvidia: return "nvidia";
    case vendor_amd: return "amd";
    case vendor_intel: return "intel";
    default: return "none";
    }
}

bool MultithreadLock::set_multithread_protected(bool on) {
    // Taking the lock makes a change of setting wait while another thread is inside an enter/leave
    // pair.
    std::lock_guard g(mutex_);
    const bool old = on_;
    on_ = on;
    return old;
}

bool MultithreadLock::get_multithread_protected() const { return on_; }

void MultithreadLock::enter() {
    if (on_) mutex_.lock();
}

void MultithreadLock::leave() {
    if (on_) mutex_.unlock();
}

std::uint32_t Device::create(std::uint32_t adapter_index, std::shared_ptr<Device>& out) {
    // Cleared first, so a failed call leaves the caller with no device and not an earlier one.
    out.reset();
    if (qvplat::fault::hit("gpu.create_device")) return 0x80004005u;
    auto list = adapters();
    if (adapter_index >= list.size()) return e_invalidarg;
    auto d = std::make_shared<Device>();
    d->adapter_ = list[adapter_index];
    out = std::move(d);
    return s_ok;
}

std::uint32_t Device::set_gpu_thread_priority(int priority) {
    // Both refusals come before the store, so a failed call leaves the old priority in force.
    if (priority < -7 || priority > 7) return e_invalidarg;
    if (qvplat::fault::hit("gpu.thread_priority")) return 0x80070005u;
    gpu_priority_.store(priority);
    return s_ok;
}

std::uint32_t Device::create_event_query(std::unique_ptr<EventQuery>& out) {
    out.reset();
    if (qvplat::fault::hit("gpu.create_query")) return 0x80004005u;
    out = std::make_unique<EventQuery>();
    return s_ok;
}

void Device::end_query(EventQuery& q) { q.issued_ = true; }

std::uint32_t Device::get_query_data(EventQuery& q) {
    // Counted before the check, so polls of a query that was never issued are included.
    query_polls_.fetch_add(1);
    if (!q.issued_) return e_invalidarg;
    return qvplat::fault::hit("gpu.query_busy") ? s_false : s_ok;
}

std::uint32_t Device::create_texture(const TextureDesc& desc, std::shared_ptr<Texture>& out) {
    return Texture::create(desc, out);
}

std::uint32_t Device::copy_resource(Texture& dst, const Texture& src) {
    const StandInWork on_card(StandIn::gpu);
    const auto& a = dst.desc();
    const auto& b = src.desc();
    // A texture copied onto itself is refused as well; memcpy needs separate source and target
    // ranges.
    if (&dst == &src || a.width != b.width || a.height != b.height || a.format != b.format ||
        a.array_size != b.array_size)
        return e_invalidarg;
    std::memcpy(dst.bytes_.data(), src.bytes_.data(), dst.bytes_.size());
    // The flags describe the pixels just copied, so they must travel with them.
    dst.opaque_ = src.opaque_;
    return s_ok;
}

namespace {

// One subresource as memory: a slice of a texture without mips, or a level.
struct Sub {
    // Null marks a subresource number out of range; the caller must test it before using the other
    // fields.
    const std::uint8_t* data = nullptr;
    std::uint32_t pitch = 0, width = 0, height = 0;
};

Sub resolve(const Texture& t, std::uint32_t sub) {
    const auto& d = t.desc();
    // The number means a level when the texture has mips and a slice otherwise: 2 is the third
    // level of the one, but the third slice of the other.
    if (t.mip_levels() > 1) {
        if (sub >= t.mip_levels()) return {};
        return {t.level(sub), t.level_pitch(sub), t.level_width(sub), t.level_height(sub)};
    }
    if (sub >= d.array_size) return {};
    return {t.slice(sub), t.row_pitch(), d.width, d.height};
}

}  // namespace

std::uint32_t Device::copy_subresource_region(Texture& dst, std::uint32_t dst_sub, std::uint32_t x,
                                              std::uint32_t y, const Texture& src, std::uint32_t src_sub,
                                              const Box* box) {
    const StandInWork on_card(StandIn::gpu);
    const auto& dd = dst.desc();
    const auto& sd = src.desc();
    const Sub s = resolve(src, src_sub);
    const Sub ds = resolve(dst, dst_sub);
    if (dd.format != sd.format || !s.data || !ds.data) return e_invalidarg;
    Box b = box ? *box : Box{0, 0, s.width, s.height};
    // An empty or reversed box is an error here, not a copy of nothing.
    if (b.left >= b.right || b.top >= b.bottom || b.right > s.width || b.bottom > s.height) return e_invalidarg;
    const std::uint32_t w = b.right - b.left;
    const std::uint32_t h = b.bottom - b.top;
    // The position is tested first so that the subtractions cannot wrap below zero. With a target
    // 100 wide, x 90 and w 20, 20 > 10 refuses the copy; a sum x + w could overflow and pass.
    if (x > ds.width || y > ds.height || w > ds.width - x || h > ds.height - y) return e_invalidarg;
    const bool nv12 = dd.format == Format::nv12;
    // The OR has its lowest bit set when at least one of the six numbers is odd. NV12 shares one
    // chroma pair among 2 x 2 pixels, so an odd edge would split a pair.
    if (nv12 && ((b.left | b.top | b.right | b.bottom | x | y) & 1u)) return e_invalidarg;
    const std::uint32_t bpp = bytes_per_pixel(dd.format);
    std::uint8_t* d = const_cast<std::uint8_t*>(ds.data);
    // The copied pixels may be transparent, and their alpha is not examined, so the slice no
    // longer counts as opaque.
    if (dst.mip_levels() == 1) dst.opaque_[dst_sub] = 0;
    for (std::uint32_t r = 0; r < h; ++r)
        std::memmove(d + static_cast<std::size_t>(y + r) * ds.pitch + x * bpp,
                     s.data + static_cast<std::size_t>(b.top + r) * s.pitch + b.left * bpp, w * bpp);
    // The chroma plane starts after all luma rows of the texture and has half as many rows. Its U
    // and V bytes alternate, so a row's byte offset and length equal the luma ones: a box at (4,
    // 2) of 8 x 6 takes chroma rows 1 to 3, 8 bytes from byte 4.
    if (nv12) {
        const std::uint8_t* sc = s.data + static_cast<std::size_t>(sd.height) * src.row_pitch();
        std::uint8_t* dc = d + static_cast<std::size_t>(dd.height) * dst.row_pitch();
        for (std::uint32_t r = 0; r < h / 2; ++r)
            std::memmove(dc + static_cast<std::size_t>(y / 2 + r) * dst.row_pitch() + x,
                         sc + static_cast<std::size_t>(b.top / 2 + r) * src.row_pitch() + b.left, w);
    }
    return s_ok;
}

void Device::generate_mips(Texture& t) {
    const StandInWork on_card(StandIn::gpu);
    const auto& d = t.desc();
    if ((d.misc_flags & misc_generate_mips) == 0) return;
    // The order matters, as each level is computed from the finished one above it.
    for (std::uint32_t l = 1; l < t.mip_levels(); ++l) {
        const std::uint8_t* up = t.level(l - 1);
        const std::uint32_t up_pitch = t.level_pitch(l - 1);
        const std::uint32_t up_w = t.level_width(l - 1), up_h = t.level_height(l - 1);
        std::uint8_t* out = t.level(l);
        const std::uint32_t pitch = t.level_pitch(l);
        const std::uint32_t w = t.level_width(l), h = t.level_height(l);
        // Columns whose two source pixels both exist; a side that was 1 (or
        // odd at the edge) repeats its last row or column.
        const std::uint32_t inner = std::min(w, up_w / 2);
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint32_t y0 = std::min(2 * y, up_h - 1), y1 = std::min(2 * y + 1, up_h - 1);
            const std::uint8_t* r0 = up + static_cast<std::size_t>(y0) * up_pitch;
            const std::uint8_t* r1 = up + static_cast<std::size_t>(y1) * up_pitch;
            std::uint8_t* o = out + static_cast<std::size_t>(y) * pitch;
            for (std::uint32_t i = 0; i < inner * 4; ++i) {
                // Maps an output byte to the same channel of the left source pixel. For i = 5, c
                // is 1 and x0 is 9: output pixel 1 reads source pixels 2 and 3, at bytes 9 and 13.
                // Adding 2 before the shift rounds, so 10, 11, 11, 11 gives 45 >> 2 = 11.
                const std::uint32_t c = i & 3, x0 = (i - c) * 2 + c;
                o[i] = static_cast<std::uint8_t>((r0[x0] + r0[x0 + 4] + r1[x0] + r1[x0 + 4] + 2) >> 2);
            }
            for (std::uint32_t x = inner; x < w; ++x) {
                // With a source one pixel wide, inner is 0 and both offsets clamp to 0, so that
                // pixel is counted twice in each row.
                const std::uint32_t x0 = std::min(2 * x, up_w - 1) * 4, x1 = std::min(2 * x + 1, up_w - 1) * 4;
                for (int c = 0; c < 4; ++c)
                    o[x * 4 + c] = static_cast<std::uint8_t>((r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c] + 2) / 4);
            }
        }
    }
}

std::uint32_t Device::map(Texture& t, std::uint32_t sub, MapKind kind, Mapped& out) {
    out = {};
    const auto& d = t.desc();
    if (d.usage != Usage::staging || sub >= d.array_size || t.mapped_[sub]) return e_invalidarg;
    const bool wants_read = kind == MapKind::read || kind == MapKind::read_write;
    // write_discard counts as writing, so it needs write access like the others.
    const bool wants_write = kind != MapKind::read;
    if ((wants_read && !(d.cpu_access & cpu_access_read)) || (wants_write && !(d.cpu_access & cpu_access_write)))
        return e_invalidarg;
    // The caller gets a pointer straight into the slice. The flag refuses a second map of it until
    // unmap.
    t.mapped_[sub] = true;
    out.data = t.slice(sub);
    out.row_pitch = t.row_pitch();
    out.depth_pitch = static_cast<std::uint32_t>(t.slice_bytes());
    return s_ok;
}

void Device::unmap(Texture& t, std::uint32_t sub) {
    if (sub < t.mapped_.size()) t.mapped_[sub] = false;
}

void Device::clear_bgra(Texture& t, std::uint32_t slice, std::uint32_t bgra) {
    const StandInWork on_card(StandIn::gpu);
    std::uint8_t* p = t.slice(slice);
    if (!p || t.desc().format != Format::bgra8) return;
    // The first row is filled pixel by pixel, the others are copies of it.
    const std::size_t bytes = static_cast<std::size_t>(t.desc().width) * 4;
    for (std::uint32_t c = 0; c < t.desc().width; ++c) std::memcpy(p + c * 4, &bgra, 4);
    for (std::uint32_t r = 1; r < t.desc().height; ++r) std::memcpy(p + static_cast<std::size_t>(r) * t.row_pitch(), p, bytes);
    // The top byte of the colour is its alpha: 0xFF102030 marks the slice opaque, 0x80102030 does
    // not.
    t.opaque_[slice] = (bgra >> 24) == 0xFF ? 1 : 0;
}

void Device::clear_view(Texture& t, std::uint32_t slice, std::uint32_t bgra, const Rect32& r) {
    const StandInWork on_card(StandIn::gpu);
    const bool was_opaque = t.drawn_opaque(slice);
    std::uint8_t* p = t.slice(slice);
    // A rectangle cannot vouch for the rest of the slice, so the flag survives only if it was set
    // before and the new colour is opaque too.
    if (p) t.opaque_[slice] = was_opaque && (bgra >> 24) == 0xFF ? 1 : 0;
    const auto& d = t.desc();
    // Clips to the texture: a rectangle from 90 to 120 on a width of 100 fills columns 90 to 99.
    // One that lies wholly outside fails the next test and draws nothing.
    const std::uint32_t right = std::min(r.right, d.width), bottom = std::min(r.bottom, d.height);
    if (!p || d.format != Format::bgra8 || r.left >= right || r.top >= bottom) return;
    const std::size_t bytes = static_cast<std::size_t>(right - r.left) * 4;
    std::uint8_t* first = p + static_cast<std::size_t>(r.top) * t.row_pitch() + static_cast<std::size_t>(r.left) * 4;
    for (std::uint32_t c = 0; c < right - r.left; ++c) std::memcpy(first + c * 4, &bgra, 4);
    for (std::uint32_t y = r.top + 1; y < bottom; ++y)
        std::memcpy(p + static_cast<std::size_t>(y) * t.row_pitch() + static_cast<std::size_t>(r.left) * 4, first, bytes);
}

void Device::clear_nv12(Texture& t, std::uint32_t slice, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    const StandInWork on_card(StandIn::gpu);
    std::uint8_t* p = t.slice(slice);
    if (!p || t.desc().format != Format::nv12) return;
    const auto& d = t.desc();
    for (std::uint32_t r = 0; r < d.height; ++r) std::memset(p + static_cast<std::size_t>(r) * t.row_pitch(), y, d.width);
    // Chroma follows the last luma row, with U before V in each pair.
    std::uint8_t* c = p + static_cast<std::size_t>(d.height) * t.row_pitch();
    for (std::uint32_t r = 0; r < d.height / 2; ++r) {
        auto* row = c + static_cast<std::size_t>(r) * t.row_pitch();
        for (std::uint32_t i = 0; i < d.width / 2; ++i) {
            row[2 * i] = u;
            row[2 * i + 1] = v;
        }
    }
}

}  // namespace qvplat::gpu
