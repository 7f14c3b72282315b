/*
 * Builds and parses the framed messages of the preview pipe: a 12-byte header, then a payload of
 * the length it states. The builders write multi-byte values lowest byte first whatever the
 * machine's order, and preview_header_ok reads the length back the same way. PreviewPipeParser
 * collects bytes across calls, so a message may arrive in pieces of any size, and it checks each
 * header before it waits for the payload.
 */
#include "capture/preview/pipe_format.h"

#include <cstring>

namespace qvcap {

std::array<std::uint8_t, preview_header_size> preview_frame_header(std::uint8_t type, std::uint8_t slot,
                                                                   std::uint32_t length) {
    return {'Q',
            'V',
            'P',
            'V',
            type,
            slot,
            0,
            0,
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 24)};
}

std::array<std::uint8_t, 8> preview_level_payload(float db, bool clip) {
    std::uint32_t bits = 0;
    static_assert(sizeof bits == sizeof db);
    // Copies the float's bit pattern, which a cast to an integer would not keep, so that it can be
    // split into bytes.
    std::memcpy(&bits, &db, sizeof bits);
    return {static_cast<std::uint8_t>(bits),
            static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 24),
            static_cast<std::uint8_t>(clip ? 1 : 0),
            0,
            0,
            0};
}

bool preview_header_ok(const std::uint8_t* h, std::uint32_t& length) {
    // Filled in before the checks, so the length means nothing when the result is false.
    length = static_cast<std::uint32_t>(h[8]) | static_cast<std::uint32_t>(h[9]) << 8 |
             static_cast<std::uint32_t>(h[10]) << 16 | static_cast<std::uint32_t>(h[11]) << 24;
    if (std::memcmp(h, "QVPV", 4) != 0 || h[6] != 0 || h[7] != 0) return false;
    const std::uint8_t slot = h[5];
    switch (h[4]) {
    case preview_picture:
        return slot >= 1 && slot <= 9 && length >= 4 && length <= preview_max_payload;
    case preview_level:
        return slot == preview_slot_mic && length == 8;
    case preview_status:
        return slot <= preview_slot_mic && length <= preview_max_status;
    default:
        return false;
    }
}

bool PreviewPipeParser::feed(const void* data, std::size_t size, std::vector<PreviewMessage>& out) {
    // A bad header leaves no way to find the next message start, so the parser refuses all later
    // input.
    if (broken_) return false;
    buffer_.append(static_cast<const char*>(data), size);
    std::size_t at = 0;
    while (buffer_.size() - at >= preview_header_size) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(buffer_.data() + at);
        std::uint32_t length = 0;
        // Messages completed earlier in this call stay in out even when this header fails.
        if (!preview_header_ok(h, length)) {
            broken_ = true;
            buffer_.clear();
            buffer_.shrink_to_fit();
            return false;
        }
        // The loop condition guarantees a full header, so the subtraction cannot wrap. An
        // incomplete message stays in the buffer, and its header is checked again on the next
        // call.
        if (buffer_.size() - at - preview_header_size < length) break;
        out.push_back({h[4], h[5], buffer_.substr(at + preview_header_size, length)});
        at += preview_header_size + length;
    }
    // Consumed bytes are removed once at the end, which avoids shifting the buffer for every
    // message.
    buffer_.erase(0, at);
    return true;
}

}  // namespace qvcap
