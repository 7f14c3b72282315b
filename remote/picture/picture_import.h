#pragma once
// Turning a chosen file into the waiting-screen picture: checks, decoding,
// fitting within 1920 x 1080, a JPEG small enough for the control link and a
// 640 x 360 thumbnail. Nothing is written here (see picture_cache.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/picture/picture_cache.h"

namespace qvremote {

inline constexpr std::uint64_t brb_file_max = 5242880;
inline constexpr std::uint32_t brb_probe_side_max = 8192;
inline constexpr std::uint64_t brb_probe_pixels_max = 16000000;
inline constexpr int brb_fit_w = 1920, brb_fit_h = 1080;
inline constexpr int brb_thumb_w = 640, brb_thumb_h = 360;

// The size from the header alone; kind 1 PNG, 0 JPEG.
bool probe_picture_size(const std::uint8_t* bytes, std::size_t length, int& kind, std::uint32_t& width,
                        std::uint32_t& height);
// The last path part as printable ASCII (quote, <, > and backslash and every
// other character made '_'), at most 60 characters; "picture" when empty.
std::string picture_display_name(std::string_view path);
// False with out.error set to the reason word.
bool import_picture_bytes(std::string_view bytes, PreparedPicture& out);
bool import_picture_file(const std::string& path, PreparedPicture& out);

}  // namespace qvremote
