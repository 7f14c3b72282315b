#pragma once
// The media receiver's part of the sound check (peer/soundcheck_files.h): it
// notes each packet's arrival and captures five seconds of the main sound
// stream when the control-link side asks for it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qvpeer {

class ClipTap {
public:
    explicit ClipTap(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // A media packet arrived.
    void packet();
    // Decoded frames of the main sound stream, one float plane per channel.
    void sound(const float* const* planes, int channels, int frames);

private:
    std::filesystem::path dir_;
    std::chrono::steady_clock::time_point last_tick_{};
    std::chrono::steady_clock::time_point last_look_{};
    std::string clip_;            // the capture under way ("" none)
    std::vector<std::uint8_t> pcm_;
};

}  // namespace qvpeer
