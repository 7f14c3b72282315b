#pragma once
// Sending one converted picture to the video encoder. A Quick Sync encoder
// takes QSV frames: the D3D11 frame is first mapped into the second frame.
#include <cstdint>

#include "sender/start/encoder.h"
#include "sender/start/ffmpeg_api.h"

namespace qvsender {

struct VideoSend {
    AVCodecContext* encoder = nullptr;
    AVBufferRef* qsv_pool = nullptr;   // set when the encoder runs on derived QSV frames
    FramePtr mapped;                   // the second frame (Quick Sync only)
    int map_failures = 0;
    std::int64_t* encode_errors = nullptr;
};

// Sets up `v` for the opened encoder; false when the second frame cannot be had.
bool video_send_setup(VideoSend& v, const VideoEncoderOut& e);

// 0 sent; below 0 avcodec_send_frame's error (not yet counted); 1 when the
// Quick Sync mapping failed: the frame is dropped and counted as an encode
// error, its error text printed for the first 5 failures of the run only.
int send_video_frame(VideoSend& v, AVFrame* frame, const Lines& lines);

// Runs `frames` throw-away pictures (time stamps below 0) from the encoder's
// pool through the encoder before the clock starts, so its threads and first
// key frame are paid for in the set-up, not by the first turns of the loop.
// Their packets are thrown away here, and the writer drops any that come
// later; the loop's first frame must then be asked for as a key frame.
// Returns how many went through.
int warm_video_encoder(VideoSend& v, AVBufferRef* frame_pool, int frames);

}  // namespace qvsender
