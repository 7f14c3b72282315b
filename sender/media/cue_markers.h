#pragma once
// In-band sync-cue markers: the video frame and the sound frame that carry a
// sync cue get a small marker inside their encoded data, so the receiver
// finds picture and sound of the same cue. Video: a user-data-unregistered
// SEI (H.264 or HEVC); sound: an AAC data stream element. Pure code.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qvsend {

// Which time stamps carry a cue: a ring of the last 64 pushes.
class CueHistory {
public:
    static constexpr int slots = 64;
    void push(std::int64_t ts, std::uint32_t cue);
    // The newest cue whose time stamp is within tolerance of ts; 0 for none.
    std::uint32_t find(std::int64_t ts, std::int64_t tolerance) const;

private:
    std::array<std::int64_t, slots> ts_{};
    std::array<std::uint32_t, slots> cue_{};
    std::array<std::uint8_t, slots> used_{};
    std::int32_t pushes_ = 0;
};

inline constexpr std::int64_t video_cue_tolerance = 0;
inline constexpr std::int64_t audio_cue_tolerance = 2048;
inline constexpr std::size_t cue_sei_room = 40;
inline constexpr std::size_t aac_cue_size = 14;

// Where a video marker goes in an Annex B access unit: the start code of the
// first picture-data NAL unit; size when there is none.
std::size_t find_cue_insert_point(const std::uint8_t* au, std::size_t size, bool hevc);

// Writes the marker NAL unit into buf (room for cue_sei_room bytes); returns
// its length.
std::size_t build_cue_sei(std::uint8_t* buf, bool hevc, std::uint32_t cue);

// Inserts the 14-byte marker into an AAC packet (raw, or ADTS without CRC);
// the buffer must have 14 bytes of room past size. Returns the new size, or 0
// when nothing was inserted.
std::size_t add_aac_cue(std::uint8_t* data, std::size_t size, std::uint32_t cue);

}  // namespace qvsend
