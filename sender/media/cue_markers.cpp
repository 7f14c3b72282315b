/*
 * Remembers which time stamps carry a cue and builds the markers that put the cue number into
 * encoded data. The video side is split into finding the place and building the unit, leaving the
 * insertion to the caller; the sound side edits the packet in place. Both markers store the cue
 * followed by its bitwise complement.
 */
#include "sender/media/cue_markers.h"

#include <cstring>

namespace qvsend {
namespace {

constexpr char sei_tag[16] = {'Q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'S', 'y', 'n', 'c', 'C', 'u', 'e'};

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

bool start_code_at(const std::uint8_t* p, std::size_t size, std::size_t i) {
    return i + 3 <= size && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1;
}

// Types below 32 are picture data in HEVC, types 1 to 5 in H.264. For example, 0x26 gives HEVC
// type 19 and 0x65 gives H.264 type 5.
bool is_picture_nal(std::uint8_t header, bool hevc) {
    if (hevc) return (header & 0x40) == 0 && ((header >> 1) & 0x3F) < 32;
    const int type = header & 0x1F;
    return type >= 1 && type <= 5;
}

}  // namespace

void CueHistory::push(std::int64_t ts, std::uint32_t cue) {
    // The 65th push lands on slot 0 again and replaces the oldest entry.
    const int slot = pushes_ % slots;
    ts_[slot] = ts;
    cue_[slot] = cue;
    used_[slot] = 1;
    ++pushes_;
}

std::uint32_t CueHistory::find(std::int64_t ts, std::int64_t tolerance) const {
    for (int i = 1; i <= slots; ++i) {
        // Walks from newest to oldest. Adding slots keeps the index from going negative: with no
        // pushes yet, i = 1 gives -1 and then slot 63.
        const int slot = ((pushes_ - i) % slots + slots) % slots;
        // Frames pushed with cue 0 are passed over, so they never hide an older cue within
        // tolerance.
        if (!used_[slot] || cue_[slot] == 0) continue;
        const std::int64_t d = ts_[slot] - ts;
        if (d <= tolerance && -d <= tolerance) return cue_[slot];
    }
    return 0;
}

std::size_t find_cue_insert_point(const std::uint8_t* au, std::size_t size, bool hevc) {
    if (!au) return size;
    std::size_t i = 0;
    while (i < size && !start_code_at(au, size, i)) ++i;
    while (i < size) {
        // au[i..i+2] is a start code; the header follows it.
        const std::size_t header = i + 3;
        if (header >= size) break;
        // Steps back over the extra zero of a four-byte start code, so the marker does not split
        // it: in 00 00 00 01 65 the match is at 1 and the result is 0.
        if (is_picture_nal(au[header], hevc)) return (i > 0 && au[i - 1] == 0) ? i - 1 : i;
        std::size_t j = header + 1;
        while (j < size && !start_code_at(au, size, j)) ++j;
        i = j;
    }
    return size;
}

std::size_t build_cue_sei(std::uint8_t* buf, bool hevc, std::uint32_t cue) {
    std::size_t n = 0;
    buf[n++] = 0;
    buf[n++] = 0;
    buf[n++] = 0;
    buf[n++] = 1;
    if (hevc) {
        buf[n++] = 0x4E;
        buf[n++] = 0x01;
    } else {
        buf[n++] = 0x06;
    }
    std::uint8_t payload[27];
    payload[0] = 5;
    // The 24 bytes are the 16-byte tag, the cue and its complement; the closing 0x80 is the stop
    // bit and padding, outside that count.
    payload[1] = 24;
    std::memcpy(payload + 2, sei_tag, 16);
    put_be32(payload + 18, cue);
    put_be32(payload + 22, ~cue);
    payload[26] = 0x80;
    int zeros = 0;
    for (std::uint8_t b : payload) {
        // Inserts a 3 wherever the payload could imitate a start code. Cue 5, bytes 00 00 00 05,
        // goes out as 00 00 03 00 05.
        if (zeros >= 2 && b <= 3) {
            buf[n++] = 3;
            zeros = 0;
        }
        buf[n++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return n;
}

std::size_t add_aac_cue(std::uint8_t* data, std::size_t size, std::uint32_t cue) {
    if (!data || size == 0 || cue == 0) return 0;
    std::size_t at = 0;
    if (size > 6 && data[0] == 0xFF && data[1] >= 0xF0) {
        if ((data[1] & 0xF6) != 0xF0 || (data[1] & 1) == 0) return 0;  // layer 0, no CRC
        const std::size_t len = (static_cast<std::size_t>(data[3] & 0x03) << 11) |
                                (static_cast<std::size_t>(data[4]) << 3) | (data[5] >> 5);
        // The header must describe exactly this packet, and the grown length must fit its 13-bit
        // field. Growing 200 to 214 changes data[4] from 25 to 26 and the top three bits of
        // data[5] from 0 to 6.
        if (len != size || size + aac_cue_size > 8191) return 0;
        const std::size_t grown = len + aac_cue_size;
        data[3] = static_cast<std::uint8_t>((data[3] & 0xFC) | ((grown >> 11) & 0x03));
        data[4] = static_cast<std::uint8_t>((grown >> 3) & 0xFF);
        data[5] = static_cast<std::uint8_t>((data[5] & 0x1F) | ((grown & 0x07) << 5));
        at = 7;
    }
    std::memmove(data + at + aac_cue_size, data + at, size - at);
    std::uint8_t* m = data + at;
    // 0x80 opens a data stream element with tag 0 and no byte alignment; 0x0C counts the 12 bytes
    // that follow.
    m[0] = 0x80;
    m[1] = 0x0C;
    std::memcpy(m + 2, "QVQ1", 4);
    put_be32(m + 6, cue);
    put_be32(m + 10, ~cue);
    return size + aac_cue_size;
}

}  // namespace qvsend
