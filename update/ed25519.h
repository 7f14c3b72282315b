#pragma once
// Ed25519 signature verification (pure Ed25519, no context, no pre-hash),
// self-contained: its own SHA-512 and its own arithmetic modulo 2^255 - 19
// and modulo the group order. Verification only; nothing here signs.
//
// The check is cofactorless: [S]B - [k]A is encoded and compared as bytes
// with R, so a non-canonical R never verifies. A public key whose y is not
// below p is accepted (reduced modulo p), as the signing side expects.
#include <cstddef>
#include <cstdint>

namespace qvupdate {

bool ed25519_verify(const std::uint8_t public_key[32], const std::uint8_t* message,
                    std::size_t message_length, const std::uint8_t signature[64]);

}  // namespace qvupdate
