/*
 * Runs the sound check's receiving side through files in one directory. packet() writes a tick
 * count and looks for a request file, and a request found there sets clip_, which switches sound()
 * from ignoring frames to collecting 16-bit stereo in pcm_. When the buffer is full, sound()
 * writes the capture, removes the request and goes idle again.
 */
#include "peer/media/clip_tap.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "peer/soundcheck_files.h"
#include "platform/system/clock.h"

namespace qvpeer {
namespace {

void write_whole(const std::filesystem::path& path, const void* data, std::size_t size) {
    const std::filesystem::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The block above has closed the stream, so buffered bytes are written out before the rename.
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
}

std::int16_t s16(float x) {
    const float v = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::lround(v));
}

}  // namespace

void ClipTap::packet() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_tick_ >= std::chrono::milliseconds(50)) {
        last_tick_ = now;
        const std::string tick = std::to_string(qvplat::tick_count_ms());
        write_whole(media_tick_file(dir_), tick.data(), tick.size());
    }
    if (!clip_.empty() || now - last_look_ < std::chrono::milliseconds(50)) return;
    last_look_ = now;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() == 8 + 16 + 4 && name.rfind("capture-", 0) == 0 && e.path().extension() == ".req") {
            clip_ = name.substr(8, 16);
            pcm_.clear();
            pcm_.reserve(clip_bytes);
            break;
        }
    }
}

void ClipTap::sound(const float* const* planes, int channels, int frames) {
    if (clip_.empty() || channels < 1) return;
    for (int i = 0; i < frames && pcm_.size() < clip_bytes; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            const std::int16_t v = s16(planes[std::min(ch, channels - 1)][i]);
            pcm_.push_back(static_cast<std::uint8_t>(v & 0xff));
            pcm_.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
        }
    }
    if (pcm_.size() < clip_bytes) return;
    // Both paths are built from clip_, so it is cleared last. The request goes after the capture
    // is written, as a request left behind would be taken up again by a later packet().
    write_whole(capture_file(dir_, clip_), pcm_.data(), pcm_.size());
    std::error_code ec;
    std::filesystem::remove(capture_request_file(dir_, clip_), ec);
    clip_.clear();
    pcm_.clear();
}

}  // namespace qvpeer
