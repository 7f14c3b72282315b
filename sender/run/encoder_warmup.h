#pragma once
// The video encoder's cold start (its threads, its first buffers, the first
// key frame) paid beside the dial and the rest of the output start: a few
// throw-away pictures from the encoder's pool go through it on a helper
// thread, so the loop's first turns neither stall nor ask for a second key
// frame, and the first packet is not held up by it. Nothing else touches the
// encoder until `join`.
#include <thread>

#include "sender/media/video_send.h"

namespace qvsend::run {

class EncoderWarmup {
public:
    EncoderWarmup() = default;
    EncoderWarmup(const EncoderWarmup&) = delete;
    EncoderWarmup& operator=(const EncoderWarmup&) = delete;
    ~EncoderWarmup() { join(); }

    void start(qvsender::VideoSend& v, AVBufferRef* frame_pool, int frames);
    // Waits for it; how many pictures went through (0 when none started).
    int join();

private:
    std::thread thread_;
    int sent_ = 0;
};

}  // namespace qvsend::run
