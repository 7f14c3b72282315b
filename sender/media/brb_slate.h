#pragma once
// The Be-right-back slate, drawn once at the output size by the waiting
// screen's slate drawing (remote/slate) and kept as a texture.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gpu/device.h"

namespace qvsend {

// The slate as a BGRA texture bound for rendering and sampling; null when it
// cannot be drawn or made.
std::shared_ptr<qvplat::gpu::Texture> make_slate_texture(qvplat::gpu::Device& device, int width, int height);
// The same from the slate's pixels drawn beforehand (B, G, R, A rows of
// width x height); null when they are too few or no texture can be made.
std::shared_ptr<qvplat::gpu::Texture> slate_texture(qvplat::gpu::Device& device, int width, int height,
                                                    const std::vector<std::uint8_t>& pixels);

}  // namespace qvsend
