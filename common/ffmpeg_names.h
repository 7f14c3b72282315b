#pragma once
// The four FFmpeg libraries that must sit as plain files in the ffmpeg folder
// beside the executable: the tray checks them before it starts a sender, the
// sender's loader checks them again before it loads.
#include <string>
#include <vector>

namespace qv {

inline const std::vector<std::string>& ffmpeg_library_names() {
    static const std::vector<std::string> names{"libavutil.so.57", "libavcodec.so.59", "libavformat.so.59",
                                                "libswresample.so.4"};
    return names;
}

}  // namespace qv
