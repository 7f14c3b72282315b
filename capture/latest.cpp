/*
 * Hands pictures from a capture source to the main loop by exchanging whole slots, so no pixels
 * are copied and each texture keeps its cached views; ensure_target readies the write slot and
 * take swaps it once a picture is pending.
 */
#include "capture/latest.h"

#include <utility>

namespace qvcap {

bool Latest::take(bool want) {
    if (!want || note.load() != nullptr || pending.load() == 0) return false;
    std::swap(write, read);
    pending.store(0);
    return true;
}

bool Latest::ensure_target(qvplat::gpu::Device& device, const qvplat::gpu::TextureDesc& desc) {
    if (write.texture && write.width == desc.width && write.height == desc.height) return true;
    qvplat::gpu::TextureDesc d;
    d.width = desc.width;
    d.height = desc.height;
    d.format = desc.format;
    d.array_size = 1;
    d.usage = qvplat::gpu::Usage::default_usage;
    d.bind_flags = qvplat::gpu::bind_shader_resource | qvplat::gpu::bind_render_target;
    std::shared_ptr<qvplat::gpu::Texture> t;
    if (device.create_texture(d, t) != qvplat::gpu::s_ok || !t) return false;
    write.texture = std::move(t);
    // The cached views were made for the texture just replaced, so they go with it.
    write.drop_views();
    write.width = desc.width;
    write.height = desc.height;
    return true;
}

}  // namespace qvcap
