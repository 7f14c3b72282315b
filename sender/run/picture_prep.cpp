/*
 * Makes the start-up pictures on up to two threads: one draws the slate's pixels, the other makes
 * the canvas, readies the video processor and then joins the drawing to use its pixels. The calls
 * go draw_slate, start, take. The shared members have no lock; the joins alone keep the threads
 * apart.
 */
#include "sender/run/picture_prep.h"

#include <future>
#include <memory>
#include <system_error>

#include "platform/process/thread_start.h"
#include "remote/slate/brb_slate.h"
#include "sender/media/brb_slate.h"

namespace qvsend::run {

namespace gpu = qvplat::gpu;

PicturePrep::~PicturePrep() {
    // The job goes first because it may itself be joining drawing_, and two threads must not join
    // the same one.
    if (job_.joinable()) job_.join();
    if (drawing_.joinable()) drawing_.join();
}

void PicturePrep::draw_slate(int width, int height) {
    if (drawing_.joinable() || job_.joinable()) return;
    drawn_width_ = width;
    drawn_height_ = height;
    // The thread keeps its own hold on the promise: it may still be inside
    // set_value when this function returns.
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> ran = running->get_future();
    try {
        drawing_ = qvplat::start_thread("slate", [this, width, height, running] {
            running->set_value();
            // Empty pixels tell run that the drawing failed, so it makes the slate itself.
            if (!qvremote::draw_brb_slate(width, height, pixels_)) pixels_.clear();
        });
    } catch (const std::system_error&) {
        return;   // no thread: the job draws it
    }
    ran.wait();
}

void PicturePrep::run(const std::shared_ptr<gpu::Device>& device, int width, int height, gpu::VideoProcessor* vp) {
    gpu::TextureDesc d;
    d.width = static_cast<std::uint32_t>(width);
    d.height = static_cast<std::uint32_t>(height);
    d.bind_flags = gpu::bind_render_target | gpu::bind_shader_resource;
    if (device->create_texture(d, made_.canvas) != gpu::s_ok) made_.canvas.reset();
    if (vp) vp->reserve(d.width, d.height);
    if (drawing_.joinable()) drawing_.join();
    // A slate drawn at 1920x1080 for a final 1280x720 fails this test and is drawn again.
    made_.slate = !pixels_.empty() && drawn_width_ == width && drawn_height_ == height
                      ? slate_texture(*device, width, height, pixels_)
                      : make_slate_texture(*device, width, height);
    // The swap frees the memory, which clear would keep; a later job then draws anew.
    std::vector<std::uint8_t>().swap(pixels_);
}

void PicturePrep::start(std::shared_ptr<gpu::Device> device, int width, int height, gpu::VideoProcessor* vp) {
    if (!device) return;
    // The old job writes made_, so it must end before made_ is reset.
    if (job_.joinable()) job_.join();
    made_ = {};
    try {
        job_ = qvplat::start_thread("pictures", [this, device, width, height, vp] { run(device, width, height, vp); });
    } catch (const std::system_error&) {
        run(device, width, height, vp);   // no thread: made here
    }
}

PicturePrep::Made PicturePrep::take() {
    if (job_.joinable()) job_.join();
    // The move empties made_, so a second take without a new start returns null pictures.
    return std::move(made_);
}

}  // namespace qvsend::run
