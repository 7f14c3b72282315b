#pragma once
// The simulated GPU seen through FFmpeg. After the sender's table is loaded
// from the real libraries, a few of its slots are replaced so that:
//   - the D3D11VA device and frame pool exist (CPU textures, FFmpeg's frame
//     convention: data[0] the texture array, data[1] the slice index);
//   - the hardware encoder names ("h264_nvenc", "hevc_amf", "h264_qsv", ...)
//     are known and open libx264/libx265 when the device's adapter vendor
//     offers them, with the vendor's options checked and translated; the
//     system's own nvenc/qsv builds are never reached;
//   - Quick Sync derivation and mapping work only on an Intel adapter;
//   - the software encoder runs beside its caller, as a card's encoder does
//     (platform/gpu/encoder_engine.h): avcodec_send_frame hands the picture
//     over, avcodec_receive_packet gives the packets when they are done.
// Every other call goes to the real library.
//
// Scripted refusals come from fault points (platform/fault.h, QV_FAULTS):
//   gpu.encoder.missing:<name>     the name is not compiled in
//   gpu.encoder.open_fails:<name>  opening the name fails
//   gpu.option.refused:<option>    the vendor option is refused
//   gpu.encoder.max_1080p          pictures above 1920x1080 are refused
//   gpu.hwframes.alloc / gpu.hwframes.init   the frame pool fails
//   gpu.qsv.no_runtime / gpu.qsv.frames / gpu.qsv.map   Quick Sync steps fail
//   gpu.encoder.busy               the encoder takes no picture while armed
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "platform/gpu/d3d11va.h"
#include "platform/gpu/device.h"

namespace qvplat::gpu {

// The real functions the overlaid slots wrap.
struct FfmpegReal {
    decltype(&::avcodec_find_encoder_by_name) find_encoder = nullptr;
    decltype(&::avcodec_alloc_context3) alloc_context = nullptr;
    decltype(&::avcodec_open2) open = nullptr;
    decltype(&::avcodec_send_frame) send_frame = nullptr;
    decltype(&::avcodec_receive_packet) receive_packet = nullptr;
    decltype(&::av_packet_alloc) packet_alloc = nullptr;
    decltype(&::av_packet_free) packet_free = nullptr;
    decltype(&::avcodec_free_context) free_context = nullptr;
    decltype(&::av_opt_set) opt_set = nullptr;
    decltype(&::av_opt_set_int) opt_set_int = nullptr;
    decltype(&::av_hwdevice_ctx_alloc) hwdevice_alloc = nullptr;
    decltype(&::av_hwdevice_ctx_init) hwdevice_init = nullptr;
    decltype(&::av_hwframe_ctx_alloc) hwframe_alloc = nullptr;
    decltype(&::av_hwframe_ctx_init) hwframe_init = nullptr;
    decltype(&::av_hwframe_get_buffer) hwframe_get_buffer = nullptr;
    decltype(&::av_hwdevice_ctx_create_derived) hwdevice_derive = nullptr;
    decltype(&::av_hwframe_ctx_create_derived) hwframe_derive = nullptr;
    decltype(&::av_hwframe_map) hwframe_map = nullptr;
    decltype(&::av_buffer_ref) buffer_ref = nullptr;
    decltype(&::av_buffer_unref) buffer_unref = nullptr;
    decltype(&::av_frame_alloc) frame_alloc = nullptr;
    decltype(&::av_frame_free) frame_free = nullptr;
    decltype(&::av_frame_get_buffer) frame_get_buffer = nullptr;
};

namespace overlay {
const AVCodec* find_encoder(const char* name);
AVCodecContext* alloc_context(const AVCodec* codec);
int open(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);
int send_frame(AVCodecContext* ctx, const AVFrame* frame);
int receive_packet(AVCodecContext* ctx, AVPacket* pkt);
void free_context(AVCodecContext** ctx);
int opt_set(void* obj, const char* name, const char* value, int flags);
int opt_set_int(void* obj, const char* name, int64_t value, int flags);
AVBufferRef* hwdevice_alloc(AVHWDeviceType type);
int hwdevice_init(AVBufferRef* ref);
AVBufferRef* hwframe_alloc(AVBufferRef* device);
int hwframe_init(AVBufferRef* ref);
int hwframe_get_buffer(AVBufferRef* frames, AVFrame* frame, int flags);
int hwdevice_derive(AVBufferRef** dst, AVHWDeviceType type, AVBufferRef* src, int flags);
int hwframe_derive(AVBufferRef** dst, AVPixelFormat format, AVBufferRef* device, AVBufferRef* src, int flags);
int hwframe_map(AVFrame* dst, const AVFrame* src, int flags);
}  // namespace overlay

// Encoder threads the stand-in gives libx264 for a picture size and rate,
// so that its encode holds the frame rate beside the sending loop: one slice
// thread for each 30 million pixels a second (one thread of these machines
// encodes 720p at the sender's settings in about 16 ms, some 55 million
// pixels a second, and they are shared), at least 1 and at most 8.
// The environment variable QV_STANDIN_ENCODER_THREADS, when it names a
// count from 1 to 8, takes its place (for measurements).
int standin_encoder_threads(int width, int height, int fps);
inline constexpr const char* standin_threads_env = "QV_STANDIN_ENCODER_THREADS";

// Records the real functions (and the library handles, for the few extra
// functions the overlay needs: av_buffer_create, ...).
void set_ffmpeg_real(const FfmpegReal& real, void* const* handles);

// Puts the run's device into a D3D11VA device context made by the overlay
// (the context holds a reference); false for other buffers.
bool attach_device(AVBufferRef* device_ref, std::shared_ptr<Device> device);

// The Direct3D 11 device behind a D3D11VA device context made by the overlay
// (for the start-up that fills it in and for tests); null for other buffers.
AVD3D11VADeviceContext* d3d11_device_context(AVBufferRef* device_ref);
AVD3D11VAFramesContext* d3d11_frames_context(AVBufferRef* frames_ref);
// The texture and slice a D3D11 or QSV frame of the overlay points at.
Texture* frame_texture(const AVFrame* frame, std::uint32_t* slice);

// Puts the overlay over a loaded table whose members carry FFmpeg's names.
template <class Table>
void install_ffmpeg_overlay(Table& t, void* const* handles) {
    FfmpegReal r;
    r.find_encoder = t.avcodec_find_encoder_by_name;
    r.alloc_context = t.avcodec_alloc_context3;
    r.open = t.avcodec_open2;
    r.send_frame = t.avcodec_send_frame;
    r.receive_packet = t.avcodec_receive_packet;
    r.packet_alloc = t.av_packet_alloc;
    r.packet_free = t.av_packet_free;
    r.free_context = t.avcodec_free_context;
    r.opt_set = t.av_opt_set;
    r.opt_set_int = t.av_opt_set_int;
    r.hwdevice_alloc = t.av_hwdevice_ctx_alloc;
    r.hwdevice_init = t.av_hwdevice_ctx_init;
    r.hwframe_alloc = t.av_hwframe_ctx_alloc;
    r.hwframe_init = t.av_hwframe_ctx_init;
    r.hwframe_get_buffer = t.av_hwframe_get_buffer;
    r.hwdevice_derive = t.av_hwdevice_ctx_create_derived;
    r.hwframe_derive = t.av_hwframe_ctx_create_derived;
    r.hwframe_map = t.av_hwframe_map;
    r.buffer_ref = t.av_buffer_ref;
    r.buffer_unref = t.av_buffer_unref;
    r.frame_alloc = t.av_frame_alloc;
    r.frame_free = t.av_frame_free;
    r.frame_get_buffer = t.av_frame_get_buffer;
    set_ffmpeg_real(r, handles);
    t.avcodec_find_encoder_by_name = &overlay::find_encoder;
    t.avcodec_alloc_context3 = &overlay::alloc_context;
    t.avcodec_open2 = &overlay::open;
    t.avcodec_send_frame = &overlay::send_frame;
    t.avcodec_receive_packet = &overlay::receive_packet;
    t.avcodec_free_context = &overlay::free_context;
    t.av_opt_set = &overlay::opt_set;
    t.av_opt_set_int = &overlay::opt_set_int;
    t.av_hwdevice_ctx_alloc = &overlay::hwdevice_alloc;
    t.av_hwdevice_ctx_init = &overlay::hwdevice_init;
    t.av_hwframe_ctx_alloc = &overlay::hwframe_alloc;
    t.av_hwframe_ctx_init = &overlay::hwframe_init;
    t.av_hwframe_get_buffer = &overlay::hwframe_get_buffer;
    t.av_hwdevice_ctx_create_derived = &overlay::hwdevice_derive;
    t.av_hwframe_ctx_create_derived = &overlay::hwframe_derive;
    t.av_hwframe_map = &overlay::hwframe_map;
}

}  // namespace qvplat::gpu
