#pragma once
// The preview pipe: what the preview process writes on its standard output
// and the tray's preview host reads. A sequence of frames, each a 12-byte
// header and a payload:
//
//   0  4  magic "QVPV"
//   4  1  type: 1 picture, 2 level, 3 status
//   5  1  slot: 0 the process, 1-8 a monitor, 9 the camera, 10 the microphone
//   6  2  reserved, 0
//   8  4  payload length, little-endian
//
// A picture is one JPEG file (slots 1-9, 4 bytes to 1 MiB); a level is 8
// bytes (slot 10: dBFS as a little-endian float, a clip byte, 3 zero bytes);
// a status is an ASCII word of at most 32 bytes (slots 0-10).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvcap {

inline constexpr std::uint8_t preview_picture = 1;
inline constexpr std::uint8_t preview_level = 2;
inline constexpr std::uint8_t preview_status = 3;

inline constexpr std::uint8_t preview_slot_process = 0;
inline constexpr std::uint8_t preview_slot_camera = 9;
inline constexpr std::uint8_t preview_slot_mic = 10;

inline constexpr std::size_t preview_header_size = 12;
inline constexpr std::uint32_t preview_max_payload = 1048576;
inline constexpr std::uint32_t preview_max_status = 32;

std::array<std::uint8_t, preview_header_size> preview_frame_header(std::uint8_t type, std::uint8_t slot,
                                                                   std::uint32_t length);

// The level record: the level in dBFS and the clip flag.
std::array<std::uint8_t, 8> preview_level_payload(float db, bool clip);

// Whether a header is one a reader takes (magic, reserved bytes, and the
// type's slots and lengths); length is set either way.
bool preview_header_ok(const std::uint8_t* header, std::uint32_t& length);

struct PreviewMessage {
    std::uint8_t type = 0;
    std::uint8_t slot = 0;
    std::string payload;
};

// Takes frames out of the chunks of one child's output as soon as header and
// payload are complete. A header it does not take breaks the stream: what it
// holds is dropped, and every later chunk is ignored.
class PreviewPipeParser {
public:
    // Appends the complete messages of this chunk to out; false once broken.
    bool feed(const void* data, std::size_t size, std::vector<PreviewMessage>& out);
    bool broken() const { return broken_; }
    std::size_t held() const { return buffer_.size(); }

private:
    std::string buffer_;
    bool broken_ = false;
};

}  // namespace qvcap
