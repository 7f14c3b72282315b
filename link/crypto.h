#pragma once
// The small cryptographic operations the control link and the pairing client
// are built from. Every operation reports success as a bool and never throws;
// callers wipe the key material they own.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/keys/crypto.h"

namespace qvlink {

using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Overwrites secret bytes with zeros (never optimised away).
inline void wipe(void* p, std::size_t n) { qvplat::secure_zero(p, n); }

// Secret bytes on the stack, wiped when they go out of scope.
template <std::size_t N>
struct SecretBytes {
    std::uint8_t b[N] = {};
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(b, N); }
};

// HMAC-SHA256(key, parts in order); empty parts are skipped. Without a key
// (null or length 0) the result is plain SHA-256 of the parts.
bool hmac_parts(const std::uint8_t* key, std::size_t key_len, std::initializer_list<ByteSpan> parts,
                std::uint8_t out[32]);

// HMAC-SHA256(key, the label's bytes).
bool hmac_label(const std::uint8_t key[32], std::string_view label, std::uint8_t out[32]);

// An ephemeral ECDH P-256 key pair and its public key X ‖ Y (32 bytes each,
// big-endian). Zeroed when destroyed.
struct EcdhPair {
    qvplat::EcdhKey key;
    std::uint8_t pub[64] = {};

    EcdhPair() = default;
    EcdhPair(const EcdhPair&) = delete;
    EcdhPair& operator=(const EcdhPair&) = delete;
    ~EcdhPair();
};

bool ecdh_keypair_create(EcdhPair& pair);
// Refuses an all-zero peer key without calling the provider; the peer point
// must lie on the curve. out gets the 32-byte shared X coordinate in the
// order the platform's "TRUNCATE" key derivation gives it: little-endian.
bool ecdh_agree(const EcdhPair& pair, const std::uint8_t peer_pub[64], std::uint8_t out[32]);
void ecdh_keypair_destroy(EcdhPair& pair);

// Compares all bytes without an early exit.
bool ct_equal(const void* a, const void* b, std::size_t n);

bool random_bytes(void* out, std::size_t n);

// text must be exactly 2 * n hex digits (either case).
bool hex_decode(std::string_view text, std::uint8_t* out, std::size_t n);
// The string member `name` of a one-line JSON message, which must be exactly
// 2 * n hex digits (either case), decoded into out.
bool hex_member(std::string_view line, std::string_view name, std::uint8_t* out, std::size_t n);

// The process-wide AES-256-GCM algorithm handle, opened on first use and
// never closed; null when it cannot be opened (nothing is cached then).
const qvplat::GcmAlg* gcm_provider();

// Replaces the key object in slot with one made from the 32-byte key.
bool gcm_key(qvplat::GcmKey& slot, const std::uint8_t key[32]);

}  // namespace qvlink
