#pragma once
// The hardware video encoders: a Direct3D 11 frame pool on the run's FFmpeg
// hardware device, the fixed candidate list per codec, the option sets of
// each vendor with their fallbacks, and Quick Sync's derived frame pool.
// There is no software encoder: when no candidate opens the run ends.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/gpu/d3d11va.h"
#include "sender/start/ffmpeg_api.h"

namespace qvsender {

// Where the encoder lines go (standard output and standard error in the run).
struct Lines {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

struct VideoEncoderIn {
    std::string codec = "hevc";      // "h264" exactly selects H.264, anything else HEVC
    int width = 1920;
    int height = 1080;
    int fps = 60;
    int kbps = 10000;
    int pool = 6;
    std::string preset;              // empty: not given
    std::string tune;
    std::string multipass;
    int delay = 3;
    bool hq1440 = false;             // 2560x1440 at 60 fps to a local target
    bool amf_lan = false;            // sending to the paired Streaming PC
    bool qsv_allowed = false;
    AVBufferRef* hw_device = nullptr;
};

// The Quick Sync device and pool derived from the D3D11 ones.
struct QsvFrames {
    AVBufferRef* device = nullptr;
    AVBufferRef* frames = nullptr;
    std::string reason;              // empty when both exist
    void release();
};

struct VideoEncoderOut {
    AVBufferRef* frame_pool = nullptr;
    CodecContextPtr ctx;
    std::string name;
    std::string settings;
    int last_error = AVERROR_ENCODER_NOT_FOUND;
    bool qsv_skipped = false;
    bool qsv_tried = false;
    QsvFrames qsv;
    bool on_qsv() const { return ctx && qsv.frames && is_qsv_encoder_name(name); }
    static bool is_qsv_encoder_name(const std::string& n);
    // Releases the pool, the derived pair and the context.
    void release();
};

const std::vector<std::string>& encoder_candidates(const std::string& codec);
bool is_qsv_encoder(const std::string& name);
// 1 "h264_amf", 2 "hevc_amf", else 0.
int amf_kind(const std::string& name);

// 0 opened; 5 the frame pool failed; 6 no candidate opened.
int open_video_encoder(const VideoEncoderIn& in, VideoEncoderOut& out, const Lines& lines);

// One attempt with one option set (qsv_pool null: D3D11 frames).
AVCodecContext* open_encoder(const VideoEncoderIn& in, VideoEncoderOut& out, const std::string& name,
                             AVBufferRef* qsv_pool, int amf, bool hq, const Lines& lines);
AVCodecContext* open_encoder_with_fallback(const VideoEncoderIn& in, VideoEncoderOut& out, const std::string& name,
                                           AVBufferRef* qsv_pool, const Lines& lines);

QsvFrames derive_qsv_frames(AVBufferRef* device, AVBufferRef* pool);
int map_to_qsv_frame(AVBufferRef* qsv_pool, const AVFrame* source, AVFrame* target);
std::string qsv_note(bool skipped, bool tried);

}  // namespace qvsender
