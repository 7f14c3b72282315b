#pragma once
// SHA-512 (FIPS 180-4), self-contained: the update feed's signature check
// hashes with it and must not depend on a platform provider.
#include <cstddef>
#include <cstdint>

namespace qvupdate {

// Writes the 64-byte digest of `length` bytes at `bytes` to `digest`.
void sha512(const std::uint8_t* bytes, std::size_t length, std::uint8_t digest[64]);

}  // namespace qvupdate
