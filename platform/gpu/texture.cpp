/*
 * Checks a texture description, then allocates zero-filled CPU memory for its slices or mip levels
 * and hands out pointers into it. The constructor relies on the size and format checks in create.
 * Slices lie one after another in a single buffer, while each level below the picture has a buffer
 * of its own. Asking for a writable slice also drops its opaque mark, so code that only reads
 * keeps the mark by using the const overloads.
 */
#include "platform/gpu/texture.h"

namespace qvplat::gpu {

namespace {
constexpr std::uint32_t max_side = 16384;
constexpr std::uint32_t max_slices = 2048;
}  // namespace

std::uint32_t bytes_per_pixel(Format f) { return f == Format::bgra8 ? 4 : 1; }

Texture::Texture(const TextureDesc& d) : desc_(d) {
    // create caps the width at 16384, so the product is at most 65536 and cannot overflow. The
    // next line rounds up to 64: a BGRA width of 100 gives 400 bytes, then a pitch of 448.
    const std::uint32_t raw = d.width * bytes_per_pixel(d.format);
    pitch_ = (raw + 63u) & ~63u;
    slice_bytes_ = static_cast<std::size_t>(pitch_) * memory_rows();
    bytes_.assign(slice_bytes_ * d.array_size, 0);
    opaque_.assign(d.array_size, 0);
    const std::uint32_t levels = d.mip_levels == 0 ? full_mip_levels(d.width, d.height) : d.mip_levels;
    // One flag per subresource: create allows several levels only with a single slice, so the
    // count is either levels or slices.
    mapped_.assign(levels > 1 ? levels : d.array_size, false);
    for (std::uint32_t l = 1; l < levels; ++l) {
        Level lv;
        lv.pitch = ((level_width(l) * 4u) + 63u) & ~63u;
        lv.bytes.assign(static_cast<std::size_t>(lv.pitch) * level_height(l), 0);
        levels_.push_back(std::move(lv));
    }
}

std::uint32_t full_mip_levels(std::uint32_t width, std::uint32_t height) {
    std::uint32_t n = 1;
    // 1920 x 1080 halves its longer side ten times before reaching 1, giving 11 levels.
    for (std::uint32_t side = width > height ? width : height; side > 1; side >>= 1) ++n;
    return n;
}

std::uint32_t Texture::level_width(std::uint32_t l) const {
    // Shifting a 32-bit value by 32 or more is undefined, hence the guard.
    const std::uint32_t w = l < 32 ? desc_.width >> l : 0;
    return w == 0 ? 1 : w;
}

std::uint32_t Texture::level_height(std::uint32_t l) const {
    const std::uint32_t h = l < 32 ? desc_.height >> l : 0;
    return h == 0 ? 1 : h;
}

// Throws std::out_of_range for a missing level, where level returns nullptr.
std::uint32_t Texture::level_pitch(std::uint32_t l) const { return l == 0 ? pitch_ : levels_.at(l - 1).pitch; }

std::uint8_t* Texture::level(std::uint32_t l) {
    if (l == 0) return slice(0);
    return l <= levels_.size() ? levels_[l - 1].bytes.data() : nullptr;
}

const std::uint8_t* Texture::level(std::uint32_t l) const {
    if (l == 0) return slice(0);
    return l <= levels_.size() ? levels_[l - 1].bytes.data() : nullptr;
}

std::uint32_t Texture::memory_rows() const {
    return desc_.format == Format::nv12 ? desc_.height + desc_.height / 2 : desc_.height;
}

std::uint32_t Texture::create(const TextureDesc& d, std::shared_ptr<Texture>& out) {
    // Cleared first, so a rejected description leaves the caller without a texture.
    out.reset();
    if (d.width == 0 || d.height == 0 || d.width > max_side || d.height > max_side) return e_invalidarg;
    if (d.array_size == 0 || d.array_size > max_slices) return e_invalidarg;
    if (d.format != Format::bgra8 && d.format != Format::nv12) return e_invalidarg;
    if (d.mip_levels != 1) {
        if (d.array_size != 1 || d.format != Format::bgra8 || d.mip_levels > full_mip_levels(d.width, d.height))
            return e_invalidarg;
    }
    // Generating mips needs levels below the picture and a texture the GPU
    // both reads and renders to.
    if ((d.misc_flags & misc_generate_mips) != 0 &&
        ((d.bind_flags & (bind_shader_resource | bind_render_target)) != (bind_shader_resource | bind_render_target) ||
         d.mip_levels == 1))
        return e_invalidarg;
    if (d.format == Format::nv12 && (d.width % 2 != 0 || d.height % 2 != 0)) return e_invalidarg;
    if (d.usage == Usage::staging) {
        if (d.bind_flags != 0 || d.cpu_access == 0) return e_invalidarg;
    } else if ((d.cpu_access & cpu_access_read) != 0) {
        return e_invalidarg;
    }
    out = std::shared_ptr<Texture>(new Texture(d));  // private constructor
    return s_ok;
}

std::uint8_t* Texture::slice(std::uint32_t index) {
    if (index >= desc_.array_size) return nullptr;
    opaque_[index] = 0;
    return bytes_.data() + slice_bytes_ * index;
}

const std::uint8_t* Texture::slice(std::uint32_t index) const {
    if (index >= desc_.array_size) return nullptr;
    return bytes_.data() + slice_bytes_ * index;
}

bool Texture::mapped(std::uint32_t sub) const { return sub < mapped_.size() && mapped_[sub]; }

}  // namespace qvplat::gpu
