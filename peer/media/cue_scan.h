#pragma once
// Finds the in-band sync-cue markers in received packets: the video marker
// (a user-data-unregistered SEI message in H.264 or HEVC) and the sound
// marker (an AAC data stream element at the start of a raw data block).
// Pure code over bytes; every read is bounded by the packet size.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvpeer {

// Cue numbers of every valid video marker in an Annex B access unit, in the
// order they appear. A marker counts when its SEI message has payload type 5,
// a size of at least 24, the 16-byte tag, a number other than 0 and the
// number's complement after it.
std::vector<std::uint32_t> scan_video_cues(const std::uint8_t* data, std::size_t size, bool hevc);

// Cue numbers of the sound markers in a packet of AAC: one or more ADTS
// frames (as the MPEG-TS demuxer gives them) or one raw frame.
std::vector<std::uint32_t> scan_aac_cues(const std::uint8_t* data, std::size_t size);

}  // namespace qvpeer
