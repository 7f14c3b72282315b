#pragma once
// The folder the Streaming-PC stand-in's two processes share for the sound
// check: the media receiver notes when a packet of this PC's feed last
// arrived and captures the received sound on request; the control-link side
// answers the sound-check requests from it.
//
//   media-tick           tick count (ms) of the last media packet, in decimal
//   capture-<clip>.req   the control side asks for a capture of the next 5 s
//   capture-<clip>.pcm   the capture: 960000 bytes of 48 kHz stereo s16le
//   served-<clip>.pcm    the same after the clip was discarded (for tests)
#include <cstdint>
#include <filesystem>
#include <string>

namespace qvpeer {

inline constexpr std::size_t clip_bytes = 960000;

inline std::filesystem::path media_tick_file(const std::filesystem::path& dir) { return dir / "media-tick"; }
inline std::filesystem::path capture_request_file(const std::filesystem::path& dir, const std::string& clip) {
    return dir / ("capture-" + clip + ".req");
}
inline std::filesystem::path capture_file(const std::filesystem::path& dir, const std::string& clip) {
    return dir / ("capture-" + clip + ".pcm");
}
inline std::filesystem::path served_file(const std::filesystem::path& dir, const std::string& clip) {
    return dir / ("served-" + clip + ".pcm");
}

}  // namespace qvpeer
