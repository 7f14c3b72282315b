/*
 * Turns slate pixels into a GPU texture. One entry point draws the pixels first and hands them to
 * the other, which checks, creates and copies; a failure at any step gives null.
 */
#include "sender/media/brb_slate.h"

#include <cstring>

#include "remote/slate/brb_slate.h"

namespace qvsend {

std::shared_ptr<qvplat::gpu::Texture> make_slate_texture(qvplat::gpu::Device& device, int width, int height) {
    std::vector<std::uint8_t> pixels;
    if (!qvremote::draw_brb_slate(width, height, pixels)) return nullptr;
    return slate_texture(device, width, height, pixels);
}

std::shared_ptr<qvplat::gpu::Texture> slate_texture(qvplat::gpu::Device& device, int width, int height,
                                                    const std::vector<std::uint8_t>& pixels) {
    // Widening before the multiplication keeps the size out of int range trouble: 1920 x 1080
    // needs 8294400 bytes. Extra bytes are ignored.
    if (width < 1 || height < 1 || pixels.size() < static_cast<std::size_t>(width) * height * 4) return nullptr;
    qvplat::gpu::TextureDesc d;
    d.width = static_cast<std::uint32_t>(width);
    d.height = static_cast<std::uint32_t>(height);
    d.format = qvplat::gpu::Format::bgra8;
    d.bind_flags = qvplat::gpu::bind_shader_resource | qvplat::gpu::bind_render_target;
    std::shared_ptr<qvplat::gpu::Texture> t;
    if (device.create_texture(d, t) != qvplat::gpu::s_ok || !t) return nullptr;
    std::uint8_t* dst = t->slice(0);
    // Copied row by row because the texture's row pitch may be larger than width * 4.
    for (int y = 0; y < height; ++y)
        std::memcpy(dst + static_cast<std::size_t>(y) * t->row_pitch(),
                    pixels.data() + static_cast<std::size_t>(y) * width * 4, static_cast<std::size_t>(width) * 4);
    return t;
}

}  // namespace qvsend
