#include "platform/gpu/texture.h"

namespace qvplat::gpu {

namespace {
constexpr std::uint32_t max_side = 16384;
constexpr std::uint32_t max_slices = 2048;
}  // namespace

std::uint32_t bytes_per_pixel(Format f) { return f == Format::bgra8 ? 4 : 1; }

Texture::Texture(const TextureDesc& d) : desc_(d) {
    const std::uint32_t raw = d.width * bytes_per_pixel(d.format);
    pitch_ = (raw + 63u) & ~63u;
    slice_bytes_ = static_cast<std::size_t>(pitch_) * memory_rows();
    bytes_.assign(slice_bytes_ * d.array_size, 0);
    mapped_.assign(d.array_size, false);
}

std::uint32_t Texture::memory_rows() const {
    return desc_.format == Format::nv12 ? desc_.height + desc_.height / 2 : desc_.height;
}

std::uint32_t Texture::create(const TextureDesc& d, std::shared_ptr<Texture>& out) {
    out.reset();
    if (d.width == 0 || d.height == 0 || d.width > max_side || d.height > max_side) return e_invalidarg;
    if (d.array_size == 0 || d.array_size > max_slices) return e_invalidarg;
    if (d.format != Format::bgra8 && d.format != Format::nv12) return e_invalidarg;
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
    return bytes_.data() + slice_bytes_ * index;
}

const std::uint8_t* Texture::slice(std::uint32_t index) const {
    if (index >= desc_.array_size) return nullptr;
    return bytes_.data() + slice_bytes_ * index;
}

bool Texture::mapped(std::uint32_t sub) const { return sub < mapped_.size() && mapped_[sub]; }

}  // namespace qvplat::gpu
