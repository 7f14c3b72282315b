#pragma once
// The Be-right-back slate, drawn once at the output size by the waiting
// screen's slate drawing (remote/slate) and kept as a texture.
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/gpu/device.h"

namespace qvsend {

// The slate as a BGRA texture bound for rendering and sampling; null when it
// cannot be drawn or made.
std::shared_ptr<qvplat::gpu::Texture> make_slate_texture(qvplat::gpu::Device& device, int width, int height);

// The slate made on a thread of its own (fonts and drawing take a while on a
// cold start), so the encoders and the dial go on meanwhile; `take` waits
// for it. Joined on every way out.
class SlateMaker {
public:
    SlateMaker() = default;
    SlateMaker(const SlateMaker&) = delete;
    SlateMaker& operator=(const SlateMaker&) = delete;
    ~SlateMaker();
    void start(std::shared_ptr<qvplat::gpu::Device> device, int width, int height);
    // The slate (null when it could not be made or was never started).
    std::shared_ptr<qvplat::gpu::Texture> take();

private:
    std::thread thread_;
    std::shared_ptr<qvplat::gpu::Texture> slate_;
};

}  // namespace qvsend
