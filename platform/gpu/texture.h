#pragma once
// CPU-backed textures standing in for Direct3D 11 2D textures: BGRA and NV12
// pictures, texture arrays, views of one slice, and CPU maps of staging
// textures. Textures are shared by reference (std::shared_ptr) the way COM
// objects are; a view keeps its texture alive.
//
// Memory layout of one slice (one subresource of a texture without mips):
//   BGRA  height rows of row_pitch bytes, 4 bytes per pixel (B, G, R, A);
//   NV12  height rows of luma, then height/2 rows of interleaved U,V pairs,
//         all with the same row_pitch (as a mapped NV12 texture shows it).
// row_pitch is rounded up to 64 bytes so code that assumes width * 4 is
// caught the way it would be on real hardware.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qvplat::gpu {

struct Rect32 {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

enum class Format : std::uint32_t {
    bgra8 = 87,   // DXGI_FORMAT_B8G8R8A8_UNORM
    nv12 = 103,   // DXGI_FORMAT_NV12
};

enum class Usage : std::uint32_t { default_usage = 0, immutable = 1, dynamic = 2, staging = 3 };

// Bind flags (D3D11_BIND_*).
inline constexpr std::uint32_t bind_shader_resource = 0x8;
inline constexpr std::uint32_t bind_render_target = 0x20;
inline constexpr std::uint32_t bind_decoder = 0x200;
inline constexpr std::uint32_t bind_video_encoder = 0x400;
// CPU access flags (D3D11_CPU_ACCESS_*).
inline constexpr std::uint32_t cpu_access_write = 0x10000;
inline constexpr std::uint32_t cpu_access_read = 0x20000;
// Misc flags (D3D11_RESOURCE_MISC_*).
inline constexpr std::uint32_t misc_generate_mips = 0x1;
inline constexpr std::uint32_t misc_shared = 0x2;

// Result codes of the calls below (the HRESULTs they stand in for).
inline constexpr std::uint32_t s_ok = 0;
inline constexpr std::uint32_t e_invalidarg = 0x80070057u;
inline constexpr std::uint32_t e_outofmemory = 0x8007000Eu;
inline constexpr std::uint32_t dxgi_error_device_removed = 0x887A0005u;
inline constexpr std::uint32_t dxgi_error_was_still_drawing = 0x887A000Au;

struct TextureDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t array_size = 1;
    Format format = Format::bgra8;
    Usage usage = Usage::default_usage;
    std::uint32_t bind_flags = 0;
    std::uint32_t cpu_access = 0;
    std::uint32_t misc_flags = 0;
    // 1: the picture only; 0: the full chain down to 1 x 1. More than one
    // level is for single-slice BGRA textures; subresource n is then level n.
    std::uint32_t mip_levels = 1;
};

// Levels of a full mip chain for a size (floor halving down to 1 x 1).
std::uint32_t full_mip_levels(std::uint32_t width, std::uint32_t height);

// A region of a subresource in pixels (D3D11_BOX, front/back left out).
struct Box {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
};

class Texture {
public:
    // Checks the description like CreateTexture2D: sizes above 0 and at most
    // 16384, NV12 with even width and height, staging textures without bind
    // flags and with CPU access, others without CPU read access.
    static std::uint32_t create(const TextureDesc& desc, std::shared_ptr<Texture>& out);

    const TextureDesc& desc() const { return desc_; }
    std::uint32_t row_pitch() const { return pitch_; }
    // Bytes of one slice (luma and chroma for NV12).
    std::size_t slice_bytes() const { return slice_bytes_; }
    // Start of a slice; nullptr when the slice does not exist. The writable
    // one forgets that the slice was drawn opaque (whoever asks may write).
    std::uint8_t* slice(std::uint32_t index);
    const std::uint8_t* slice(std::uint32_t index) const;
    // True while every pixel of a BGRA slice is known to have alpha 255,
    // because the device drew it so (opaque fills, a copy of such a slice)
    // and nothing has asked to write it since; the video processor then
    // needs no look at its alpha.
    bool drawn_opaque(std::uint32_t index) const { return index < opaque_.size() && opaque_[index] != 0; }
    // Rows of a slice in memory (height, or height * 3 / 2 for NV12).
    std::uint32_t memory_rows() const;

    // The per-texture map state (only staging textures map).
    bool mapped(std::uint32_t subresource) const;

    // Mip levels (1 for a texture without mips), and one level's size, bytes
    // and row pitch; level 0 is slice 0. nullptr for a level that does not exist.
    std::uint32_t mip_levels() const { return static_cast<std::uint32_t>(levels_.size()) + 1; }
    std::uint32_t level_width(std::uint32_t level) const;
    std::uint32_t level_height(std::uint32_t level) const;
    std::uint32_t level_pitch(std::uint32_t level) const;
    std::uint8_t* level(std::uint32_t level);
    const std::uint8_t* level(std::uint32_t level) const;

private:
    friend class Device;
    explicit Texture(const TextureDesc& d);
    TextureDesc desc_;
    std::uint32_t pitch_ = 0;
    std::size_t slice_bytes_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> mapped_;
    std::vector<std::uint8_t> opaque_;   // per slice; bytes, so slices written from two threads do not share one
    struct Level {
        std::uint32_t pitch = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Level> levels_;   // levels 1 and down
};

// A render-target or shader-resource view of one slice (or of slice 0 of a
// plain texture). For NV12 a view names the plane it shows: 0 luma, 1 chroma.
struct View {
    std::shared_ptr<Texture> texture;
    std::uint32_t slice = 0;
    std::uint32_t plane = 0;
};

// Bytes per pixel of the first plane.
std::uint32_t bytes_per_pixel(Format f);

}  // namespace qvplat::gpu
