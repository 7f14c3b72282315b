#include "sender/start/ffmpeg_startup.h"

#include "platform/gpu/ffmpeg_overlay.h"
#include "sender/start/ffmpeg_api.h"

namespace qvsender {

namespace {

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

int ffmpeg_load_phase_in(std::vector<std::filesystem::path> dirs, const std::string& dir_option,
                         std::filesystem::path& folder, std::FILE* out, std::FILE* err) {
    if (!dir_option.empty() && (dirs.empty() || !same_ignoring_case(dirs.front().string(), dir_option)))
        dirs.clear();
    folder.clear();
    for (const auto& d : dirs) {
        if (has_ffmpeg_dlls(d) && load_ffmpeg(d)) {
            folder = d;
            break;
        }
    }
    if (folder.empty()) {
        std::fprintf(err, "%s (MISSING_FFMPEG). Looked for the video DLLs in:\n",
                     "Missing video parts \xE2\x80\x94 reinstall Quorvane");
        for (const auto& d : dirs)
            std::fprintf(err, "  %s%s\n", d.c_str(), has_ffmpeg_dlls(d) ? " (present but could not be loaded)" : "");
        return 3;
    }
    std::fprintf(out, "video parts: %s\n", folder.c_str());
    // No GPU here: the simulated one answers for the hardware encoder names.
    qvplat::gpu::install_ffmpeg_overlay(ffmpeg(), loaded_ffmpeg_handles());
    ffmpeg().av_log_set_level(AV_LOG_WARNING);
    ffmpeg().avformat_network_init();
    return 0;
}

int ffmpeg_load_phase(const std::string& dir_option, std::filesystem::path& folder, std::FILE* out,
                      std::FILE* err) {
    return ffmpeg_load_phase_in(ffmpeg_dirs(), dir_option, folder, out, err);
}

}  // namespace qvsender
