#pragma once
// The hand-off of pictures between a capture source and the main loop: the
// source copies the newest picture into the write slot; the main loop swaps
// it into the read slot once per turn. While a note is set, nothing is copied
// or taken.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/gpu/device.h"

namespace qvcap {

struct PictureSlot {
    std::shared_ptr<qvplat::gpu::Texture> texture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Render-target view, made on demand by the pointer drawing.
    std::optional<qvplat::gpu::View> render_view;
    // The main loop's video-processor input view and the generation it was
    // made for; the main loop decides what it holds.
    std::shared_ptr<void> input_view;
    std::uint32_t input_view_generation = 0;
    void drop_views() {
        render_view.reset();
        input_view.reset();
        input_view_generation = 0;
    }
};

struct Latest {
    PictureSlot write;
    PictureSlot read;
    PictureSlot held;
    std::atomic<std::uint8_t> pending{0};
    std::atomic<const char*> note{nullptr};
    std::atomic<std::uint64_t> frame_count{0};

    // Swaps the write and read slots when want, no note and a picture is
    // pending. The caller holds the device lock.
    bool take(bool want);
    // Makes the write slot's texture fit the description (width and height);
    // false when it cannot be made (the picture is skipped).
    bool ensure_target(qvplat::gpu::Device& device, const qvplat::gpu::TextureDesc& desc);
};

}  // namespace qvcap
