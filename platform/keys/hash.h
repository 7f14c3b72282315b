#pragma once
// SHA-256 through the system's hash provider (OpenSSL here).
//
// Fault point (platform/fault.h): "hash.sha256" makes sha256_digest fail.
#include <cstddef>
#include <cstdint>

namespace qvplat {

// Writes the 32-byte digest of the bytes. False when the provider fails.
bool sha256_digest(const void* bytes, std::size_t length, std::uint8_t digest[32]);

}  // namespace qvplat
