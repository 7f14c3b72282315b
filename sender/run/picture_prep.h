#pragma once
// The pictures a sending run needs before its first turn: the Be-right-back
// slate, the black canvas and the video processor's working memory. They are
// made on a helper thread while the encoders open, the output opens and the
// dial runs, so none of it lies between the process start and the first
// packet. The slate's fonts are the slowest part of a cold start (the font
// configuration is read and the faces loaded) and need neither the device
// nor the picture size, so they are loaded first, from the start of the run.
#include <memory>
#include <thread>

#include "platform/gpu/device.h"
#include "platform/gpu/video_processor.h"

namespace qvsend::run {

class PicturePrep {
public:
    PicturePrep() = default;
    PicturePrep(const PicturePrep&) = delete;
    PicturePrep& operator=(const PicturePrep&) = delete;
    ~PicturePrep();

    // Loads the slate's fonts on a thread of its own.
    void warm_fonts();
    // Makes the canvas and reserves `vp`'s memory at width x height, then
    // draws the slate, on the helper thread. A second call (another size)
    // waits for the first job and starts again. `vp` is not touched by the
    // caller until `take`.
    void start(std::shared_ptr<qvplat::gpu::Device> device, int width, int height, qvplat::gpu::VideoProcessor* vp);

    struct Made {
        std::shared_ptr<qvplat::gpu::Texture> slate;    // null: it could not be drawn
        std::shared_ptr<qvplat::gpu::Texture> canvas;   // null: it could not be made
    };
    // Waits for the job; what it made (nothing when it never started).
    Made take();

private:
    void run(const std::shared_ptr<qvplat::gpu::Device>& device, int width, int height,
             qvplat::gpu::VideoProcessor* vp);

    std::thread fonts_;   // joined by the job, or at the end
    std::thread job_;
    Made made_;
};

}  // namespace qvsend::run
