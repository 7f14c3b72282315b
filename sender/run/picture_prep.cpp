#include "sender/run/picture_prep.h"

#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/thread_start.h"
#include "remote/slate/brb_slate.h"
#include "sender/media/brb_slate.h"

namespace qvsend::run {

namespace gpu = qvplat::gpu;

PicturePrep::~PicturePrep() {
    if (job_.joinable()) job_.join();
    if (fonts_.joinable()) fonts_.join();
}

void PicturePrep::warm_fonts() {
    if (fonts_.joinable()) return;
    try {
        fonts_ = qvplat::start_thread("slate fonts", [] {
            // A small slate lays out the same faces as the real one.
            std::vector<std::uint8_t> pixels;
            qvremote::draw_brb_slate(64, 36, pixels);
        });
    } catch (const std::system_error&) {
        // No thread: the fonts load when the slate is drawn.
    }
}

void PicturePrep::run(const std::shared_ptr<gpu::Device>& device, int width, int height, gpu::VideoProcessor* vp) {
    gpu::TextureDesc d;
    d.width = static_cast<std::uint32_t>(width);
    d.height = static_cast<std::uint32_t>(height);
    d.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
    if (device->create_texture(d, made_.canvas) != gpu::s_ok) made_.canvas.reset();
    if (vp) vp->reserve(d.width, d.height);
    if (fonts_.joinable()) fonts_.join();
    made_.slate = make_slate_texture(*device, width, height);
}

void PicturePrep::start(std::shared_ptr<gpu::Device> device, int width, int height, gpu::VideoProcessor* vp) {
    if (!device) return;
    if (job_.joinable()) job_.join();
    made_ = {};
    try {
        job_ = qvplat::start_thread("pictures", [this, device, width, height, vp] {
            run(device, width, height, vp);
        });
    } catch (const std::system_error&) {
        run(device, width, height, vp);   // no thread: made here
    }
}

PicturePrep::Made PicturePrep::take() {
    if (job_.joinable()) job_.join();
    return std::move(made_);
}

}  // namespace qvsend::run
