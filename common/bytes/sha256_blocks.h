#pragma once
// The SHA-256 compression function over whole 64-byte blocks, in two forms
// with identical results.
#include <cstddef>
#include <cstdint>

namespace qv::sha256_detail {

using BlocksFn = void (*)(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

extern const std::uint32_t round_constants[64];

void blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// Null where this build or this processor has no SHA instructions.
BlocksFn blocks_cpu();

}  // namespace qv::sha256_detail
