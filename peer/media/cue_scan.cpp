#include "peer/media/cue_scan.h"

#include <cstring>

namespace qvpeer {
namespace {

constexpr char sei_tag[16] = {'Q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'S', 'y', 'n', 'c', 'C', 'u', 'e'};
constexpr char aac_tag[4] = {'Q', 'V', 'Q', '1'};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The cue number carried by number + complement at p; 0 when they disagree.
std::uint32_t checked_cue(const std::uint8_t* p) {
    const std::uint32_t cue = be32(p);
    return cue != 0 && (cue ^ be32(p + 4)) == 0xFFFFFFFFu ? cue : 0;
}

bool start_code_at(const std::uint8_t* p, std::size_t size, std::size_t i) {
    return i + 3 <= size && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1;
}

// The SEI messages of one unit's payload (after the NAL header), emulation
// prevention removed first.
void scan_sei(const std::uint8_t* p, std::size_t n, std::vector<std::uint32_t>& out) {
    std::vector<std::uint8_t> rbsp;
    rbsp.reserve(n);
    int zeros = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    std::size_t pos = 0;
    const std::size_t end = rbsp.size();
    // Each message needs a type and a size byte; a lone 0x80 is the trailing bits.
    while (end - pos >= 2) {
        std::size_t type = 0, len = 0;
        while (pos < end && rbsp[pos] == 0xFF) type += 255, ++pos;
        if (pos >= end) return;
        type += rbsp[pos++];
        while (pos < end && rbsp[pos] == 0xFF) len += 255, ++pos;
        if (pos >= end) return;
        len += rbsp[pos++];
        if (len > end - pos) return;
        if (type == 5 && len >= 24 && std::memcmp(rbsp.data() + pos, sei_tag, 16) == 0) {
            if (const std::uint32_t cue = checked_cue(rbsp.data() + pos + 16)) out.push_back(cue);
        }
        pos += len;
    }
}

// A data stream element of 12 bytes holding the tag, number and complement.
std::uint32_t aac_marker_at(const std::uint8_t* p, std::size_t room) {
    if (room < 14 || (p[0] & 0xE1) != 0x80 || p[1] != 12) return 0;   // element id 4, no byte alignment
    if (std::memcmp(p + 2, aac_tag, 4) != 0) return 0;
    return checked_cue(p + 6);
}

}  // namespace

std::vector<std::uint32_t> scan_video_cues(const std::uint8_t* data, std::size_t size, bool hevc) {
    std::vector<std::uint32_t> out;
    if (!data) return out;
    std::size_t i = 0;
    while (i < size && !start_code_at(data, size, i)) ++i;
    while (i < size) {
        const std::size_t header = i + 3;
        std::size_t next = header;
        while (next < size && !start_code_at(data, size, next)) ++next;
        std::size_t end = next;   // zero bytes before the next start code belong to it
        while (end > header && data[end - 1] == 0) --end;
        const std::size_t header_len = hevc ? 2 : 1;
        if (end >= header + header_len) {
            const std::uint8_t h = data[header];
            const bool sei = hevc ? (((h >> 1) & 0x3F) == 39 || ((h >> 1) & 0x3F) == 40) : (h & 0x1F) == 6;
            if (sei) scan_sei(data + header + header_len, end - header - header_len, out);
        }
        i = next;
    }
    return out;
}

std::vector<std::uint32_t> scan_aac_cues(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> out;
    if (!data) return out;
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t* f = data + pos;
        const std::size_t room = size - pos;
        const bool adts = room > 6 && f[0] == 0xFF && (f[1] & 0xF6) == 0xF0;
        if (!adts) {
            // A raw frame is the whole packet; anything else after ADTS frames is not ours.
            if (pos == 0)
                if (const std::uint32_t cue = aac_marker_at(f, room)) out.push_back(cue);
            break;
        }
        const std::size_t header = (f[1] & 1) ? 7 : 9;
        const std::size_t len = (static_cast<std::size_t>(f[3] & 0x03) << 11) | (static_cast<std::size_t>(f[4]) << 3) |
                                (f[5] >> 5);
        if (len < header || len > room) break;
        if (const std::uint32_t cue = aac_marker_at(f + header, len - header)) out.push_back(cue);
        pos += len;
    }
    return out;
}

}  // namespace qvpeer
