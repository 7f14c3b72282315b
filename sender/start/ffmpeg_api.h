#pragma once
// The FFmpeg function table. The sender never links FFmpeg: it loads the four
// libraries from the "ffmpeg" folder beside the executable and resolves the
// functions it uses into one process-wide table, all or nothing. Every other
// sender file calls FFmpeg through `ffmpeg()` only.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace qvsender {

struct FfmpegApi {
    decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
    decltype(&::avcodec_parameters_from_context) avcodec_parameters_from_context = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::av_packet_rescale_ts) av_packet_rescale_ts = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::avformat_alloc_output_context2) avformat_alloc_output_context2 = nullptr;
    decltype(&::avformat_new_stream) avformat_new_stream = nullptr;
    decltype(&::avio_open2) avio_open2 = nullptr;
    decltype(&::avformat_write_header) avformat_write_header = nullptr;
    decltype(&::av_interleaved_write_frame) av_interleaved_write_frame = nullptr;
    decltype(&::av_write_frame) av_write_frame = nullptr;
    decltype(&::av_write_trailer) av_write_trailer = nullptr;
    decltype(&::avio_closep) avio_closep = nullptr;
    decltype(&::avformat_free_context) avformat_free_context = nullptr;
    decltype(&::avformat_network_init) avformat_network_init = nullptr;
    decltype(&::avio_alloc_context) avio_alloc_context = nullptr;
    decltype(&::avio_context_free) avio_context_free = nullptr;
    decltype(&::avio_write) avio_write = nullptr;
    decltype(&::avio_flush) avio_flush = nullptr;
    decltype(&::av_malloc) av_malloc = nullptr;
    decltype(&::av_free) av_free = nullptr;
    decltype(&::av_grow_packet) av_grow_packet = nullptr;
    decltype(&::av_hwdevice_ctx_alloc) av_hwdevice_ctx_alloc = nullptr;
    decltype(&::av_hwdevice_ctx_init) av_hwdevice_ctx_init = nullptr;
    decltype(&::av_hwframe_ctx_alloc) av_hwframe_ctx_alloc = nullptr;
    decltype(&::av_hwframe_ctx_init) av_hwframe_ctx_init = nullptr;
    decltype(&::av_hwframe_get_buffer) av_hwframe_get_buffer = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
    decltype(&::av_buffer_unref) av_buffer_unref = nullptr;
    decltype(&::av_buffer_ref) av_buffer_ref = nullptr;
    decltype(&::av_opt_set) av_opt_set = nullptr;
    decltype(&::av_opt_set_int) av_opt_set_int = nullptr;
    decltype(&::av_strerror) av_strerror = nullptr;
    decltype(&::av_log_set_level) av_log_set_level = nullptr;
    decltype(&::av_frame_unref) av_frame_unref = nullptr;
    decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
    decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
    decltype(&::av_dict_set) av_dict_set = nullptr;
    decltype(&::av_dict_free) av_dict_free = nullptr;
    decltype(&::av_hwdevice_ctx_create_derived) av_hwdevice_ctx_create_derived = nullptr;
    decltype(&::av_hwframe_ctx_create_derived) av_hwframe_ctx_create_derived = nullptr;
    decltype(&::av_hwframe_map) av_hwframe_map = nullptr;
    decltype(&::av_frame_copy_props) av_frame_copy_props = nullptr;
};

inline constexpr int ffmpeg_slot_count = 51;

// The process-wide table (empty until load_ffmpeg succeeds).
FfmpegApi& ffmpeg();

// Library file names: load order and check order.
const std::vector<std::string>& ffmpeg_load_names();
const std::vector<std::string>& ffmpeg_check_names();

// The "ffmpeg" folder beside the executable, or nothing when the executable's
// path is 260 characters or longer (or cannot be read).
std::vector<std::filesystem::path> ffmpeg_dirs();
std::vector<std::filesystem::path> ffmpeg_dirs_for(const std::string& exe_path);

// The folder is a real directory (no symlink) holding the four libraries as
// plain files.
bool has_ffmpeg_dlls(const std::filesystem::path& folder);

// Loads the four libraries from the folder (by full path only) and fills the
// table; true only when all loaded and all 51 names resolved. `table` other
// than the process-wide one is for tests.
bool load_ffmpeg(const std::filesystem::path& folder);
bool load_ffmpeg_into(const std::filesystem::path& folder, FfmpegApi& table, void* handles[4]);

// The four library handles of the process-wide load (load order), for the
// simulated GPU's overlay; all null before a successful load.
void* const* loaded_ffmpeg_handles();

// Number of empty slots in a table.
int empty_slots(const FfmpegApi& table);

// FFmpeg's text for an error code (128-byte buffer).
std::string av_error_text(int code);

// Owners of FFmpeg objects, freed through the table.
struct CodecContextFree {
    void operator()(AVCodecContext* c) const;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
struct FrameFree {
    void operator()(AVFrame* f) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct PacketFree {
    void operator()(AVPacket* p) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

}  // namespace qvsender
