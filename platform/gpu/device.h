#pragma once
// The Direct3D 11 device stand-in: adapters with their vendor from the
// simulated machine, a device on one adapter with its immediate-context copy
// and map calls, and the device's multithread protection (ID3D10Multithread),
// a recursive lock that the capture sources and the main loop share.
#include <atomic>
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

// One output of an adapter (IDXGIOutput::GetDesc), from the machine's monitors.
struct AdapterOutput {
    std::uint32_t index = 0;        // on its adapter
    std::string device;             // "\\.\DISPLAY1"
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;   // desktop coordinates
    bool attached = true;
    std::uint64_t monitor = 0;      // the monitor handle
};

// The outputs of an adapter in enumeration order (IDXGIAdapter::EnumOutputs).
std::vector<AdapterOutput> adapter_outputs(std::uint32_t adapter_index);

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

// An event query (D3D11_QUERY_EVENT): issued after some work, it reports done
// once the device got there.
class EventQuery {
public:
    bool issued() const { return issued_; }

private:
    friend class Device;
    bool issued_ = false;
};

inline constexpr std::uint32_t s_false = 1;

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
    // one subresource (a slice, or a level of a texture with mips) to (x, y)
    // of another; formats must match, the box must lie
    // inside the source and the target rectangle inside the target. For NV12
    // the box and the position must be even.
    std::uint32_t copy_subresource_region(Texture& dst, std::uint32_t dst_sub, std::uint32_t x,
                                          std::uint32_t y, const Texture& src, std::uint32_t src_sub,
                                          const Box* box);
    // GenerateMips: each level below the picture becomes the rounded 2 x 2
    // mean of the level above. Nothing for a texture without the
    // generate-mips flag.
    void generate_mips(Texture& t);
    // Map of a staging texture's subresource; e_invalidarg for other usages,
    // an already mapped subresource or a kind the CPU access does not allow.
    std::uint32_t map(Texture& t, std::uint32_t sub, MapKind kind, Mapped& out);
    void unmap(Texture& t, std::uint32_t sub);

    // Fills a whole slice with one BGRA colour or, for NV12, one Y/U/V triple.
    void clear_bgra(Texture& t, std::uint32_t slice, std::uint32_t bgra);
    void clear_nv12(Texture& t, std::uint32_t slice, std::uint8_t y, std::uint8_t u, std::uint8_t v);
    // ClearView of a BGRA slice's rectangle (clipped to the texture).
    void clear_view(Texture& t, std::uint32_t slice, std::uint32_t bgra, const Rect32& r);

    // SetGPUThreadPriority (IDXGIDevice): -7..7, else e_invalidarg; refused
    // with e_access_denied when the fault point "gpu.thread_priority" is armed.
    std::uint32_t set_gpu_thread_priority(int priority);
    int gpu_thread_priority() const { return gpu_priority_.load(); }

    // The immediate context's Flush. The CPU device runs every call at once,
    // so there is no queue to push; flushes are counted.
    void flush() { flushes_.fetch_add(1); }
    std::uint64_t flushes() const { return flushes_.load(); }

    // CreateQuery for an event query; e_fail when the fault point
    // "gpu.create_query" is armed.
    std::uint32_t create_event_query(std::unique_ptr<EventQuery>& out);
    // End: the query marks the work issued so far.
    void end_query(EventQuery& q);
    // GetData: s_ok once done, s_false while the device is still busy (each
    // armed firing of "gpu.query_busy" holds it one more poll), e_invalidarg
    // for a query never issued. Polls are counted.
    std::uint32_t get_query_data(EventQuery& q);
    std::uint64_t query_polls() const { return query_polls_.load(); }

private:
    Adapter adapter_;
    MultithreadLock lock_;
    std::atomic<int> gpu_priority_{0};
    std::atomic<std::uint64_t> flushes_{0}, query_polls_{0};
};

}  // namespace qvplat::gpu
