#pragma once
// The desktop-duplication stand-in: one duplication of a monitor of the
// simulated desktop. In the compositor mode the monitor's picture is composed
// from the simulated windows once per refresh, with the simulated pointer and
// the monitor's protected flag; in the scripted mode a test hands frames in
// one by one. Faults (refused duplications, access lost, failing
// acquisitions) come from the simulated machine's capture faults.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gpu/device.h"

namespace qvplat::capture {

inline constexpr std::uint32_t dxgi_error_invalid_call = 0x887A0001u;
inline constexpr std::uint32_t dxgi_error_unsupported = 0x887A0004u;
inline constexpr std::uint32_t dxgi_error_access_lost = 0x887A0026u;
inline constexpr std::uint32_t dxgi_error_wait_timeout = 0x887A0027u;
inline constexpr std::uint32_t dxgi_error_more_data = 0x887A0003u;
inline constexpr std::uint32_t dxgi_error_not_found = 0x887A0002u;

struct DuplicationDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_num = 0;
    std::uint32_t refresh_den = 1;
};

struct FrameInfo {
    std::int64_t last_present_time = 0;      // performance-counter ticks; 0: no new picture
    std::uint32_t accumulated_frames = 0;
    bool protected_masked_out = false;
    std::int64_t last_mouse_update_time = 0; // 0: the pointer did not change
    bool pointer_visible = false;
    std::int32_t pointer_x = 0;              // shape's top-left, output pixels
    std::int32_t pointer_y = 0;
    std::uint32_t pointer_shape_buffer_size = 0;  // not 0: a new shape is there
    std::uint32_t total_metadata_buffer_size = 0;
};

struct ShapeInfo {
    std::uint32_t type = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
};

// One frame of the scripted mode: what acquisition reports, the picture's
// colour, and the pointer shape handed out with it. A result other than 0
// is returned by that acquisition instead of a frame.
struct ScriptedFrame {
    std::uint32_t result = 0;
    FrameInfo info;
    std::uint32_t bgra = 0xFF000000u;
    ShapeInfo shape;
    std::vector<std::uint8_t> shape_bytes;
};

class ScriptedFrames {
public:
    void push(ScriptedFrame f);
    bool pop(ScriptedFrame& f);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<ScriptedFrame> q_;
};

class Duplication {
public:
    // DuplicateOutput of output `output` of adapter `adapter`: fails with the
    // machine's refusal code while refusals are left, with
    // dxgi_error_not_found for an output that does not exist or is not
    // attached.
    static std::uint32_t create(qvplat::gpu::Device& device, std::uint32_t adapter, std::uint32_t output,
                                std::unique_ptr<Duplication>& out);
    // A duplication that hands out the scripted frames (desc as given).
    static std::unique_ptr<Duplication> scripted(std::shared_ptr<ScriptedFrames> frames, DuplicationDesc desc);

    // DuplicateOutput calls in this process (made or refused).
    static std::uint64_t create_calls();

    ~Duplication();
    Duplication(const Duplication&) = delete;
    Duplication& operator=(const Duplication&) = delete;

    DuplicationDesc desc() const { return desc_; }
    // AcquireNextFrame; the time-out is not waited (callers poll with 0).
    // Acquiring again before release_frame is dxgi_error_invalid_call.
    std::uint32_t acquire_next_frame(std::uint32_t timeout_ms, FrameInfo& info,
                                     std::shared_ptr<qvplat::gpu::Texture>& resource);
    // GetFramePointerShape: dxgi_error_more_data (with required set) when the
    // buffer is too small.
    std::uint32_t get_frame_pointer_shape(std::uint32_t buffer_size, std::uint8_t* buffer, std::uint32_t& required,
                                          ShapeInfo& info);
    std::uint32_t release_frame();

private:
    Duplication() = default;
    std::uint32_t acquire_composed(FrameInfo& info, std::shared_ptr<qvplat::gpu::Texture>& resource);

    DuplicationDesc desc_;
    std::uint32_t adapter_ = 0, output_ = 0;
    std::shared_ptr<ScriptedFrames> script_;
    bool held_ = false;
    std::shared_ptr<qvplat::gpu::Texture> picture_;
    std::int64_t last_index_ = -1;
    std::uint64_t last_scene_ = 0;
    bool pointer_seen_ = false;
    std::int32_t last_px_ = 0, last_py_ = 0;
    bool last_visible_ = false;
    std::vector<std::uint8_t> shape_bytes_;   // the shape of the acquired frame
    ShapeInfo shape_;
    std::vector<std::uint8_t> last_shape_seen_;
    ShapeInfo last_shape_info_seen_;
};

}  // namespace qvplat::capture
