/*
 * Runs the encoder's warm-up on a helper thread, or on the caller's when none can be made.
 */
#include "sender/run/encoder_warmup.h"

#include <system_error>

#include "platform/process/thread_start.h"

namespace qvsend::run {

void EncoderWarmup::start(qvsender::VideoSend& v, AVBufferRef* frame_pool, int frames) {
    join();
    sent_ = 0;
    try {
        thread_ = qvplat::start_thread("encoder warm-up", [this, &v, frame_pool, frames] {
            sent_ = qvsender::warm_video_encoder(v, frame_pool, frames);
        });
    } catch (const std::system_error&) {
        sent_ = qvsender::warm_video_encoder(v, frame_pool, frames);   // no thread: here
    }
}

int EncoderWarmup::join() {
    // sent_ has no lock; this join is what makes the thread's write visible to the read below.
    if (thread_.joinable()) thread_.join();
    return sent_;
}

}  // namespace qvsend::run
