#pragma once
// What the media stand-in receives right now, written to a small JSON file
// about twice a second so that the control-link stand-in can answer the
// Stream Test from the real stream:
//   {"at_ms":T,"conn":n,"packets":p,"cc_gaps":g,
//    "video":{"frames":f,"frame_ms":t,"counter":c,"counter_ms":t},
//    "audio":[{"pid":257,"title":"...","db":-20.0},...]}
// Times are tick counts (ms since boot, the same in every process); counter
// is the last frame-counter value read from a picture (-1 none) and
// counter_ms when it last changed; frame_ms when the last picture was decoded; db is each sound stream's level since the
// previous write (-120 when nothing arrived).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvpeer {

struct LiveTrack {
    int pid = 0;
    std::string title;
    double db = -120;
};

struct LiveState {
    std::uint64_t at_ms = 0;
    int conn = 0;
    std::uint64_t packets = 0, cc_gaps = 0;
    std::uint64_t video_frames = 0;
    std::uint64_t frame_ms = 0;
    std::int64_t counter = -1;
    std::uint64_t counter_ms = 0;
    std::vector<LiveTrack> audio;
};

std::string live_state_json(const LiveState& s);
// Replaces the file whole (a reader never sees half of it).
bool write_live_state(const std::filesystem::path& path, const std::string& json);

}  // namespace qvpeer
