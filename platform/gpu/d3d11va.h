#pragma once
// Look-alikes of FFmpeg's Direct3D 11 hardware-context records
// (hwcontext_d3d11va.h cannot be used without the Windows headers). The
// members the sender touches keep their names; the texture and device are
// the simulated GPU's.
#include <cstdint>

namespace qvplat::gpu {
class Device;
class Texture;
}  // namespace qvplat::gpu

// D3D11_BIND_RENDER_TARGET for BindFlags.
inline constexpr std::uint32_t D3D11_BIND_RENDER_TARGET = 0x20;

struct AVD3D11VADeviceContext {
    qvplat::gpu::Device* device = nullptr;   // one reference held by the context
    void (*lock)(void* lock_ctx) = nullptr;
    void (*unlock)(void* lock_ctx) = nullptr;
    void* lock_ctx = nullptr;
};

struct AVD3D11VAFramesContext {
    qvplat::gpu::Texture* texture = nullptr; // the pool's texture array (set by init)
    std::uint32_t BindFlags = 0;
    std::uint32_t MiscFlags = 0;
};
