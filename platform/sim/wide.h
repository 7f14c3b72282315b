#pragma once
// UTF-8 <-> UTF-16 for the platform layer's own use (registry string bytes are
// UTF-16LE). Product code uses common/text/text.h instead.
#include <string>
#include <string_view>

namespace qvplat::sim {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace qvplat::sim
