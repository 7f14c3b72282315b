#pragma once
// The pictures a sending run needs before its first turn: the Be-right-back
// slate, the black canvas and the video processor's working memory. They are
// made on helper threads while FFmpeg loads, the encoders open, the output
// opens and the dial runs, so none of it lies between the process start and
// the first packet. The slate's drawing (its fonts above all: the font
// configuration is read and the faces loaded) needs neither the device nor
// the encoder, so it starts first, at the size asked for, before FFmpeg
// loads; the device and the final size come later.
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/video_processor.h"

namespace qvsend::run {

class PicturePrep {
public:
    PicturePrep() = default;
    PicturePrep(const PicturePrep&) = delete;
    PicturePrep& operator=(const PicturePrep&) = delete;
    ~PicturePrep();

    // Draws the slate at width x height on a thread of its own; returns once
    // that thread runs (a library load started after it does not hold it up).
    void draw_slate(int width, int height);
    // Makes the canvas and reserves `vp`'s memory at width x height, then
    // turns the slate into a texture (drawn again when its size differs), on
    // a helper thread. A second call (another size) waits for the first job
    // and starts again. `vp` is not touched by the caller until `take`.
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

    std::thread drawing_;   // joined by the job, or at the end
    int drawn_width_ = 0, drawn_height_ = 0;
    std::vector<std::uint8_t> pixels_;   // empty: not drawn
    std::thread job_;
    Made made_;
};

}  // namespace qvsend::run
