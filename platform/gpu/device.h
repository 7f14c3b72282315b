#pragma once
// The Direct3D 11 device stand-in: adapters with their vendor from the
// simulated machine, a device on one adapter with its immediate-context copy
// and map calls, and the device's multithread protection (ID3D10Multithread),
// a recursive lock that the capture sources and the main loop share.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpu/texture.h"

namespace qvplat::gpu {

// PCI vendor ids.
inline constexpr std::uint32_t vendor_nvidia = 0x10DE;
inline constexpr std::uint32_t vendor_amd = 0x1002;
inline constexpr std::uint32_t vendor_intel = 0x8086;
inline constexpr std::uint32_t vendor_microsoft = 0x1414;   // the software adapter

struct Adapter {
    std::uint32_t index = 0;
    std::string description;
    std::uint32_t vendor_id = 0;
    std::uint64_t luid = 0;
    std::uint32_t output_count = 0;
};

// The adapters in enumeration order (IDXGIFactory1::EnumAdapters1).
std::vector<Adapter> adapters();

// "nvidia", "amd", "intel" or "none" for a PCI vendor id.
const char* vendor_name(std::uint32_t vendor_id);

// The device's multithread protection. While protection is off, enter and
// leave do nothing (as with the real interface); while on, they take and give
// back one recursive lock, so the same thread may nest them.
class MultithreadLock {
public:
    // Returns the previous setting.
    bool set_multithread_protected(bool on);
    bool get_multithread_protected() const;
    void enter();
    void leave();

private:
    std::recursive_mutex mutex_;
    bool on_ = false;
};

// RAII holder of the device lock.
class DeviceLockGuard {
public:
    explicit DeviceLockGuard(MultithreadLock& l) : lock_(l) { lock_.enter(); }
    ~DeviceLockGuard() { lock_.leave(); }
    DeviceLockGuard(const DeviceLockGuard&) = delete;
    DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;

private:
    MultithreadLock& lock_;
};

enum class MapKind : std::uint32_t { read = 1, write = 2, read_write = 3, write_discard = 4 };

struct Mapped {
    std::uint8_t* data = nullptr;
    std::uint32_t row_pitch = 0;
    std::uint32_t depth_pitch = 0;   // bytes of the whole subresource
};

class Device {
public:
    // D3D11CreateDevice on an adapter (index into adapters()). Fails with
    // e_invalidarg for an unknown adapter, and with e_fail when the fault
    // point "gpu.create_device" is armed.
    static std::uint32_t create(std::uint32_t adapter_index, std::shared_ptr<Device>& out);

    const Adapter& adapter() const { return adapter_; }
    std::uint32_t vendor_id() const { return adapter_.vendor_id; }
    MultithreadLock& multithread() { return lock_; }

    std::uint32_t create_texture(const TextureDesc& desc, std::shared_ptr<Texture>& out);

    // CopyResource: same size, format and slice count, else e_invalidarg.
    std::uint32_t copy_resource(Texture& dst, const Texture& src);
    // CopySubresourceRegion: copies the box (whole subresource when null) of
    // one slice to (x, y) of another; formats must match, the box must lie
    // inside the source and the target rectangle inside the target. For NV12
    // the box and the position must be even.
    std::uint32_t copy_subresource_region(Texture& dst, std::uint32_t dst_sub, std::uint32_t x,
                                          std::uint32_t y, const Texture& src, std::uint32_t src_sub,
                                          const Box* box);
    // Map of a staging texture's subresource; e_invalidarg for other usages,
    // an already mapped subresource or a kind the CPU access does not allow.
    std::uint32_t map(Texture& t, std::uint32_t sub, MapKind kind, Mapped& out);
    void unmap(Texture& t, std::uint32_t sub);

    // Fills a whole slice with one BGRA colour or, for NV12, one Y/U/V triple.
    void clear_bgra(Texture& t, std::uint32_t slice, std::uint32_t bgra);
    void clear_nv12(Texture& t, std::uint32_t slice, std::uint8_t y, std::uint8_t u, std::uint8_t v);

private:
    Adapter adapter_;
    MultithreadLock lock_;
};

}  // namespace qvplat::gpu
