#pragma once
// One monitor of the preview: its own device and duplication, the desktop
// reduced on the device by mip-mapping to the first level still at least the
// preview width, then by the box filter, and encoded as JPEG.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/preview/pipe_writer.h"
#include "platform/capture/duplication.h"
#include "platform/gpu/device.h"

namespace qvcap {

inline constexpr int preview_jpeg_quality = 60;

struct ScreenSource {
    int number = 0;   // monitor number, also the slot
    std::uint32_t adapter = 0, output = 0;
    std::shared_ptr<qvplat::gpu::Device> device;
    std::unique_ptr<qvplat::capture::Duplication> duplication;
    std::shared_ptr<qvplat::gpu::Texture> mip;       // the desktop's size, full chain
    std::shared_ptr<qvplat::gpu::Texture> staging;   // the chosen level's size
    std::uint32_t made_w = 0, made_h = 0;
    std::uint32_t level = 0;
    double next_retry = 0.0;   // seconds
    std::string status;        // the last word sent
};

// The mip level for a desktop width: the largest of 0..12 whose width is
// still at least the preview width (0 when the desktop is narrower).
std::uint32_t preview_mip_level(std::uint32_t desktop_w, int preview_w);

// The picture size for a desktop: w = min(desktop width, preview width) down
// to even (at least 2), h from the aspect, rounded, down to even (2 for 0).
void preview_picture_size(std::uint32_t desktop_w, std::uint32_t desktop_h, int preview_w, int& w, int& h);

// Sends a source's status word when it differs from the last one sent.
void screen_source_status(ScreenSource& s, const std::string& word, PreviewPipeWriter& pipe);

// Releases all of a source's objects; no new device before now + 2 s.
void screen_source_reset(ScreenSource& s, double now);

enum class PreviewReduce {
    picture,   // jpeg holds the picture
    format,    // not 8-bit BGRA of at least 2 x 2, or the textures cannot be made
    failed,    // a device call failed: the source starts again
    nothing,   // too small a picture, or the encoder refused it
};

// The reduction of one desktop picture on the source's device: the mip
// chain, the chosen level read back, the box filter and the JPEG encoder.
// release_frame is called as soon as the desktop texture is no longer needed.
PreviewReduce preview_reduce(ScreenSource& s, const qvplat::gpu::Texture& frame, int preview_w,
                             std::vector<std::uint8_t>& rgb, std::vector<std::uint8_t>& jpeg,
                             const std::function<void()>& release_frame);

// One step of one source at `now` (seconds). rgb and jpeg are reused buffers.
void preview_screen_source(ScreenSource& s, int preview_w, std::vector<std::uint8_t>& rgb,
                           std::vector<std::uint8_t>& jpeg, PreviewPipeWriter& pipe, double now);

}  // namespace qvcap
