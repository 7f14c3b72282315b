#pragma once
// The Be-right-back slate: the classic colour with the two centred lines,
// drawn once at the output size and kept as a texture.
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/gpu/device.h"

namespace qvsend {

inline constexpr std::uint8_t slate_r = 16, slate_g = 20, slate_b = 32;

// Resizes `out` to width x height x 4 zero bytes and draws the slate as
// B8G8R8A8 rows (alpha 255). False for a size below 1 or no drawing surface.
bool draw_brb_slate(int width, int height, std::vector<std::uint8_t>& out);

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
