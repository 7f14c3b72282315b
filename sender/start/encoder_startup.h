#pragma once
// The start-up steps that make the Direct3D 11 device and open the encoders:
// the device with its multithread protection on, the FFmpeg D3D11VA device
// whose lock is the device lock, the video encoder with the 1080p retry, and
// the main AAC encoder.
#include <memory>

#include "platform/gpu/device.h"
#include "sender/start/encoder.h"

namespace qvsender {

struct VideoStart {
    std::shared_ptr<qvplat::gpu::Device> device;
    AVBufferRef* hw_device = nullptr;
    VideoEncoderOut encoder;
    ~VideoStart();
};

// D3D11CreateDevice on an adapter and the multithread protection switched on;
// 0, or 3 after "no D3D11 device".
int create_device(std::uint32_t adapter, VideoStart& v, const Lines& lines);

// The D3D11VA device, the video encoder and, when 1440p was asked and failed,
// the retry at 1920x1080 (12000 kbit/s unless kbps_given). 0, 5 or 6, with
// the run's lines. `in` is updated to what was finally opened.
int open_video(VideoEncoderIn& in, bool kbps_given, VideoStart& v, const Lines& lines);

// The main sound encoder: AAC, 48 kHz stereo planar float, 160 kbit/s.
// 0, or 5 after "aac open failed: ...".
int open_main_aac(CodecContextPtr& out, const Lines& lines);

// An AAC encoder for a sound track (48 kHz planar float, given channels and
// bit rate); null when it does not open, with the error in *error.
CodecContextPtr open_aac(int channels, std::int64_t bit_rate, int* error);

}  // namespace qvsender
