/*
 * Formats a LiveState as one JSON object and stores it by way of a temporary file next to the
 * target. Formatting touches no disk, so the caller joins the two calls.
 */
#include "peer/media/live_state.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace qvpeer {

std::string live_state_json(const LiveState& s) {
    std::string out = "{\"at_ms\":" + std::to_string(s.at_ms) + ",\"conn\":" + std::to_string(s.conn) +
                      ",\"packets\":" + std::to_string(s.packets) + ",\"cc_gaps\":" + std::to_string(s.cc_gaps) +
                      ",\"video\":{\"frames\":" + std::to_string(s.video_frames) + ",\"frame_ms\":" +
                      std::to_string(s.frame_ms) + ",\"counter\":" +
                      std::to_string(s.counter) + ",\"counter_ms\":" + std::to_string(s.counter_ms) + "},\"audio\":[";
    for (std::size_t i = 0; i < s.audio.size(); ++i) {
        const LiveTrack& t = s.audio[i];
        std::string title;
        // Quotes, backslashes and control bytes are left out instead of escaped, which keeps the
        // JSON string valid. The cast to unsigned keeps UTF-8 bytes above 0x7F, which a signed
        // char would make negative.
        for (char c : t.title)
            if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) title += c;
        char db[32];
        std::snprintf(db, sizeof db, "%.1f", t.db);
        out += std::string(i ? "," : "") + "{\"pid\":" + std::to_string(t.pid) + ",\"title\":\"" + title + "\",\"db\":" + db + "}";
    }
    return out + "]}";
}

bool write_live_state(const std::filesystem::path& path, const std::string& json) {
    const std::filesystem::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << json;
        // Returning here leaves the previous file in place.
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace qvpeer
