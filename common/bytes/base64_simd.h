#pragma once
// Bulk Base64 on 256-bit vectors: the parts of a text that fill whole vector
// steps. Callers finish the rest with the table-driven code.
#include <cstddef>
#include <cstdint>

namespace qv::base64_detail {

struct SimdCodec {
    // Encodes whole 24-byte steps while at least 32 input bytes remain (the
    // loads reach 4 bytes past each step); returns the input bytes consumed.
    std::size_t (*encode)(const std::uint8_t* in, std::size_t n, char* out, bool url);
    // Decodes whole 32-character steps of the standard alphabet into 24
    // bytes each; stops before the first step holding any other character.
    // Returns the characters consumed.
    std::size_t (*decode)(const char* in, std::size_t n, std::uint8_t* out);
};

// Null where this build or this processor lacks the instructions.
const SimdCodec* simd_codec();

}  // namespace qv::base64_detail
