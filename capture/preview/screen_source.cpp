/*
 * Takes one monitor from desktop picture to JPEG frame, one step per call. A step creates the
 * device and then the duplication if they are missing, acquires a frame without waiting, has
 * preview_reduce shrink and encode it, and writes the result to the pipe. Textures are kept in the
 * ScreenSource until the desktop size changes or a reset. Failures set a retry time 2 s ahead or
 * drop just the duplication, and status words are sent when they change.
 */
#include "capture/preview/screen_source.h"

#include <algorithm>

#include "capture/box_scale.h"
#include "capture/jpeg.h"
#include "capture/monitor_numbering.h"

namespace qvcap {

namespace gpu = qvplat::gpu;
namespace cap = qvplat::capture;

namespace {

// Gives an acquired frame back on every way out of a step: a frame kept
// across steps makes the next acquisition fail, which would tear the
// duplication down.
class FrameRelease {
public:
    explicit FrameRelease(cap::Duplication& d) : d_(&d) {}
    ~FrameRelease() { release(); }
    FrameRelease(const FrameRelease&) = delete;
    FrameRelease& operator=(const FrameRelease&) = delete;
    void release() {
        if (d_) d_->release_frame();
        // Cleared so that the destructor does nothing after an early release.
        d_ = nullptr;
    }

private:
    cap::Duplication* d_;
};

bool make_textures(ScreenSource& s, std::uint32_t w, std::uint32_t h, int preview_w) {
    s.mip.reset();
    s.staging.reset();
    // Zeroed until both textures exist, so a failure half way makes the next frame try again.
    s.made_w = s.made_h = 0;
    gpu::TextureDesc md;
    md.width = w;
    md.height = h;
    // Zero asks for the full chain down to 1 x 1.
    md.mip_levels = 0;
    md.bind_flags = gpu::bind_shader_resource | gpu::bind_render_target;
    md.misc_flags = gpu::misc_generate_mips;
    if (s.device->create_texture(md, s.mip) != gpu::s_ok) return false;
    s.level = std::min(preview_mip_level(w, preview_w), s.mip->mip_levels() - 1);
    gpu::TextureDesc sd;
    sd.width = s.mip->level_width(s.level);
    sd.height = s.mip->level_height(s.level);
    sd.usage = gpu::Usage::staging;
    sd.cpu_access = gpu::cpu_access_read;
    if (s.device->create_texture(sd, s.staging) != gpu::s_ok) {
        s.mip.reset();
        return false;
    }
    s.made_w = w;
    s.made_h = h;
    return true;
}

}  // namespace

std::uint32_t preview_mip_level(std::uint32_t desktop_w, int preview_w) {
    std::uint32_t level = 0;
    // For 1920 and a width of 320 the levels are 1920, 960, 480, 240: level 2 is the last that is
    // wide enough.
    for (std::uint32_t l = 0; l <= 12; ++l)
        if (static_cast<std::int64_t>(desktop_w >> l) >= preview_w) level = l;
    return level;
}

void preview_picture_size(std::uint32_t desktop_w, std::uint32_t desktop_h, int preview_w, int& w, int& h) {
    w = static_cast<int>(std::min<std::int64_t>(desktop_w, preview_w)) & ~1;
    if (w < 2) w = 2;
    // For 1280 x 720 and 250: 250 * 720 / 1280 is 140.6, rounded to 141, then down to an even 140.
    h = static_cast<int>(static_cast<double>(w) * desktop_h / (desktop_w == 0 ? 1 : desktop_w) + 0.5) & ~1;
    if (h == 0) h = 2;
}

void screen_source_status(ScreenSource& s, const std::string& word, PreviewPipeWriter& pipe) {
    if (s.status == word) return;
    s.status = word;
    pipe.status(static_cast<std::uint8_t>(s.number), word);
}

void screen_source_reset(ScreenSource& s, double now) {
    s.staging.reset();
    s.mip.reset();
    s.made_w = s.made_h = 0;
    s.level = 0;
    s.duplication.reset();
    s.device.reset();
    s.next_retry = now + 2.0;
}

PreviewReduce preview_reduce(ScreenSource& s, const gpu::Texture& frame, int preview_w, std::vector<std::uint8_t>& rgb,
                             std::vector<std::uint8_t>& jpeg, const std::function<void()>& release_frame) {
    const gpu::TextureDesc& fd = frame.desc();
    if (fd.format != gpu::Format::bgra8 || fd.width < 2 || fd.height < 2) return PreviewReduce::format;
    if ((s.made_w != fd.width || s.made_h != fd.height || !s.mip) && !make_textures(s, fd.width, fd.height, preview_w))
        return PreviewReduce::format;
    if (s.device->copy_subresource_region(*s.mip, 0, 0, 0, frame, 0, nullptr) != gpu::s_ok) return PreviewReduce::failed;
    s.device->generate_mips(*s.mip);
    const std::uint32_t copied = s.device->copy_subresource_region(*s.staging, 0, 0, 0, *s.mip, s.level, nullptr);
    // The mip chain now holds the picture, so the desktop frame goes back before the map, which
    // may wait for the device.
    release_frame();
    if (copied != gpu::s_ok) return PreviewReduce::failed;

    gpu::Mapped mapped;
    if (s.device->map(*s.staging, 0, gpu::MapKind::read, mapped) != gpu::s_ok) return PreviewReduce::failed;
    int w = 0, h = 0;
    preview_picture_size(fd.width, fd.height, preview_w, w, h);
    const int level_w = static_cast<int>(s.staging->desc().width), level_h = static_cast<int>(s.staging->desc().height);
    // The smaller of level and target keeps the filter to shrinking: 480 x 270 becomes 320 x 180.
    const int sw = std::min(level_w & ~1, w), sh = std::min(level_h & ~1, h);
    if (sw < 2 || sh < 2) {
        s.device->unmap(*s.staging, 0);
        return PreviewReduce::nothing;
    }
    box_downscale_bgra(mapped.data, mapped.row_pitch, level_w, level_h, sw, sh, rgb);
    s.device->unmap(*s.staging, 0);
    return jpeg_encode(rgb.data(), sw, sh, preview_jpeg_quality, jpeg) ? PreviewReduce::picture : PreviewReduce::nothing;
}

void preview_screen_source(ScreenSource& s, int preview_w, std::vector<std::uint8_t>& rgb,
                           std::vector<std::uint8_t>& jpeg, PreviewPipeWriter& pipe, double now) {
    if (!s.device) {
        if (now < s.next_retry) return;
        const auto out = find_dxgi_output(s.number);
        if (out) {
            s.adapter = out->adapter;
            s.output = out->output;
        }
        if (!out || gpu::Device::create(s.adapter, s.device) != gpu::s_ok || !s.device) {
            // Also pushes next_retry on, so a missing monitor is looked for every 2 s and not at
            // each step.
            screen_source_reset(s, now);
            screen_source_status(s, "screen_missing", pipe);
            return;
        }
    }
    if (!s.duplication) {
        if (now < s.next_retry) return;
        if (cap::Duplication::create(*s.device, s.adapter, s.output, s.duplication) != 0 || !s.duplication) {
            s.duplication.reset();
            s.next_retry = now + 2.0;
            screen_source_status(s, "screen_busy", pipe);
            return;
        }
    }

    cap::FrameInfo info;
    std::shared_ptr<gpu::Texture> frame;
    // A timeout of 0 returns at once, so one still monitor does not hold up the others.
    const std::uint32_t hr = s.duplication->acquire_next_frame(0, info, frame);
    if (hr == cap::dxgi_error_wait_timeout) return;
    // Only the duplication goes; next_retry is left alone, so the next step makes a new one on the
    // same device.
    if (hr == cap::dxgi_error_access_lost) {
        s.duplication.reset();
        return;
    }
    if (hr != 0 || !frame) {
        screen_source_reset(s, now);
        return;
    }
    // Declared before the checks below so that each return gives the frame back.
    FrameRelease release(*s.duplication);

    if (info.protected_masked_out) {
        screen_source_status(s, "screen_protected", pipe);
        return;
    }
    switch (preview_reduce(s, *frame, preview_w, rgb, jpeg, [&release] { release.release(); })) {
    case PreviewReduce::picture:
        break;
    case PreviewReduce::format:
        screen_source_status(s, "screen_format", pipe);
        return;
    case PreviewReduce::failed:
        // The reset destroys the duplication the guard points to, so its destructor must have
        // nothing left to do.
        release.release();   // before the duplication goes
        screen_source_reset(s, now);
        return;
    case PreviewReduce::nothing:
        return;
    }
    // The picture goes ahead of the "ok" that reports it.
    pipe.write(1, static_cast<std::uint8_t>(s.number), jpeg.data(), jpeg.size());
    screen_source_status(s, "ok", pipe);
}

}  // namespace qvcap
