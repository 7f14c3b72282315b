#include "sender/start/ffmpeg_api.h"

#include "common/ffmpeg_names.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qvsender {

namespace {

FfmpegApi g_api;
void* g_handles[4] = {};

// Which library a slot comes from: 0 avutil, 1 swresample, 2 avcodec, 3 avformat.
template <class F>
void resolve(void* const handles[4], int lib, const char* name, F& slot) {
    void* h = handles[lib];
    slot = h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

bool plain_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

FfmpegApi& ffmpeg() { return g_api; }
void* const* loaded_ffmpeg_handles() { return g_handles; }

const std::vector<std::string>& ffmpeg_load_names() {
    static const std::vector<std::string> names{"libavutil.so.57", "libswresample.so.4", "libavcodec.so.59",
                                                "libavformat.so.59"};
    return names;
}

const std::vector<std::string>& ffmpeg_check_names() { return qv::ffmpeg_library_names(); }

std::vector<std::filesystem::path> ffmpeg_dirs_for(const std::string& exe_path) {
    // The Windows module-path buffer holds 259 characters and a terminator.
    if (exe_path.empty() || exe_path.size() >= 260) return {};
    const auto slash = exe_path.rfind('/');
    const std::string folder = slash == std::string::npos ? exe_path : exe_path.substr(0, slash);
    return {std::filesystem::path(folder + "/ffmpeg")};
}

std::vector<std::filesystem::path> ffmpeg_dirs() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return {};
    return ffmpeg_dirs_for(std::string(buf, static_cast<std::size_t>(n)));
}

bool has_ffmpeg_dlls(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    struct stat st {};
    // lstat: a symlinked folder is a reparse point and is refused.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    for (const auto& name : ffmpeg_check_names())
        if (!plain_file(folder / name)) return false;
    return true;
}

bool load_ffmpeg_into(const std::filesystem::path& folder, FfmpegApi& t, void* h[4]) {
    bool all = true;
    const auto& names = ffmpeg_load_names();
    for (int i = 0; i < 4; ++i) {
        // A full path: the loader never searches elsewhere for these names.
        h[i] = ::dlopen((folder / names[static_cast<std::size_t>(i)]).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h[i]) all = false;
    }
    if (!all) return false;
    constexpr int U = 0, C = 2, F = 3;
    resolve(h, C, "avcodec_find_encoder_by_name", t.avcodec_find_encoder_by_name);
    resolve(h, C, "avcodec_alloc_context3", t.avcodec_alloc_context3);
    resolve(h, C, "avcodec_open2", t.avcodec_open2);
    resolve(h, C, "avcodec_send_frame", t.avcodec_send_frame);
    resolve(h, C, "avcodec_receive_packet", t.avcodec_receive_packet);
    resolve(h, C, "avcodec_parameters_from_context", t.avcodec_parameters_from_context);
    resolve(h, C, "av_packet_alloc", t.av_packet_alloc);
    resolve(h, C, "av_packet_free", t.av_packet_free);
    resolve(h, C, "av_packet_rescale_ts", t.av_packet_rescale_ts);
    resolve(h, C, "avcodec_free_context", t.avcodec_free_context);
    resolve(h, C, "av_packet_unref", t.av_packet_unref);
    resolve(h, F, "avformat_alloc_output_context2", t.avformat_alloc_output_context2);
    resolve(h, F, "avformat_new_stream", t.avformat_new_stream);
    resolve(h, F, "avio_open2", t.avio_open2);
    resolve(h, F, "avformat_write_header", t.avformat_write_header);
    resolve(h, F, "av_interleaved_write_frame", t.av_interleaved_write_frame);
    resolve(h, F, "av_write_frame", t.av_write_frame);
    resolve(h, F, "av_write_trailer", t.av_write_trailer);
    resolve(h, F, "avio_closep", t.avio_closep);
    resolve(h, F, "avformat_free_context", t.avformat_free_context);
    resolve(h, F, "avformat_network_init", t.avformat_network_init);
    resolve(h, F, "avio_alloc_context", t.avio_alloc_context);
    resolve(h, F, "avio_context_free", t.avio_context_free);
    resolve(h, F, "avio_write", t.avio_write);
    resolve(h, F, "avio_flush", t.avio_flush);
    resolve(h, U, "av_malloc", t.av_malloc);
    resolve(h, U, "av_free", t.av_free);
    resolve(h, C, "av_grow_packet", t.av_grow_packet);
    resolve(h, U, "av_hwdevice_ctx_alloc", t.av_hwdevice_ctx_alloc);
    resolve(h, U, "av_hwdevice_ctx_init", t.av_hwdevice_ctx_init);
    resolve(h, U, "av_hwframe_ctx_alloc", t.av_hwframe_ctx_alloc);
    resolve(h, U, "av_hwframe_ctx_init", t.av_hwframe_ctx_init);
    resolve(h, U, "av_hwframe_get_buffer", t.av_hwframe_get_buffer);
    resolve(h, U, "av_frame_alloc", t.av_frame_alloc);
    resolve(h, U, "av_frame_free", t.av_frame_free);
    resolve(h, U, "av_frame_get_buffer", t.av_frame_get_buffer);
    resolve(h, U, "av_buffer_unref", t.av_buffer_unref);
    resolve(h, U, "av_buffer_ref", t.av_buffer_ref);
    resolve(h, U, "av_opt_set", t.av_opt_set);
    resolve(h, U, "av_opt_set_int", t.av_opt_set_int);
    resolve(h, U, "av_strerror", t.av_strerror);
    resolve(h, U, "av_log_set_level", t.av_log_set_level);
    resolve(h, U, "av_frame_unref", t.av_frame_unref);
    resolve(h, U, "av_channel_layout_default", t.av_channel_layout_default);
    resolve(h, U, "av_frame_make_writable", t.av_frame_make_writable);
    resolve(h, U, "av_dict_set", t.av_dict_set);
    resolve(h, U, "av_dict_free", t.av_dict_free);
    resolve(h, U, "av_hwdevice_ctx_create_derived", t.av_hwdevice_ctx_create_derived);
    resolve(h, U, "av_hwframe_ctx_create_derived", t.av_hwframe_ctx_create_derived);
    resolve(h, U, "av_hwframe_map", t.av_hwframe_map);
    resolve(h, U, "av_frame_copy_props", t.av_frame_copy_props);
    return empty_slots(t) == 0;
}

bool load_ffmpeg(const std::filesystem::path& folder) {
    void* handles[4] = {};
    if (!load_ffmpeg_into(folder, g_api, handles)) return false;
    for (int i = 0; i < 4; ++i) g_handles[i] = handles[i];
    return true;
}

int empty_slots(const FfmpegApi& t) {
    static_assert(sizeof(FfmpegApi) == ffmpeg_slot_count * sizeof(void*));
    void* slots[ffmpeg_slot_count];
    std::memcpy(slots, &t, sizeof slots);
    int n = 0;
    for (void* s : slots)
        if (!s) ++n;
    return n;
}

std::string av_error_text(int code) {
    char buf[128] = {};
    if (!g_api.av_strerror || g_api.av_strerror(code, buf, sizeof buf) < 0) {
        if (!buf[0]) std::snprintf(buf, sizeof buf, "Error number %d occurred", code);
    }
    return buf;
}

void CodecContextFree::operator()(AVCodecContext* c) const {
    if (c && g_api.avcodec_free_context) g_api.avcodec_free_context(&c);
}
void FrameFree::operator()(AVFrame* f) const {
    if (f && g_api.av_frame_free) g_api.av_frame_free(&f);
}
void PacketFree::operator()(AVPacket* p) const {
    if (p && g_api.av_packet_free) g_api.av_packet_free(&p);
}

}  // namespace qvsender
