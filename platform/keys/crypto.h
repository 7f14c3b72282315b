#pragma once
// This folder holds keys and protection: these primitives, the hash provider,
// random bytes and the per-user protection of secrets at rest.
//
// Cryptographic primitives of the platform: HMAC-SHA-256, AES-GCM and ECDH on
// P-256. Every call reports success as a bool and never throws. Key material
// held by the objects below is wiped when they are destroyed.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace qvplat {

using Bytes = std::span<const std::uint8_t>;

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void secure_zero(void* p, std::size_t n);

// HMAC-SHA-256 of the parts in order (empty parts are skipped). out gets 32 bytes.
bool hmac_sha256(const std::uint8_t* key, std::size_t key_len,
                 std::initializer_list<Bytes> parts, std::uint8_t out[32]);

// --- AES-GCM ---------------------------------------------------------------
// An algorithm handle (AES in GCM mode for one key size). Handles are opened
// and closed explicitly so that a caller can keep one for the life of the
// process; each open returns a distinct handle.
struct GcmAlg;
GcmAlg* gcm_alg_open(int key_bits);  // 128 or 256; null on failure
void gcm_alg_close(GcmAlg* alg);

// A key made from raw key bytes on an algorithm handle. The raw bytes are
// copied into the cipher context; the caller wipes its own copy.
class GcmKey {
public:
    GcmKey();
    ~GcmKey();
    GcmKey(GcmKey&&) noexcept;
    GcmKey& operator=(GcmKey&&) noexcept;
    GcmKey(const GcmKey&) = delete;
    GcmKey& operator=(const GcmKey&) = delete;

    // Replaces any key held. key_len must match the handle's key size.
    bool make(const GcmAlg* alg, const std::uint8_t* key, std::size_t key_len);
    void reset();
    bool valid() const;

    // 12-byte nonce, additional data (may be empty), 16-byte tag.
    // The output has the input's length.
    bool encrypt(const std::uint8_t nonce[12], Bytes ad, const std::uint8_t* in,
                 std::size_t len, std::uint8_t* out, std::uint8_t tag[16]) const;
    // Fails on a tag mismatch; out may then hold garbage that the caller discards.
    bool decrypt(const std::uint8_t nonce[12], Bytes ad, const std::uint8_t* in,
                 std::size_t len, std::uint8_t* out, const std::uint8_t tag[16]) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// --- ECDH P-256 --------------------------------------------------------------
// An ephemeral key pair. Public keys travel as 64 bytes: X then Y, big-endian.
class EcdhKey {
public:
    EcdhKey();
    ~EcdhKey();
    EcdhKey(EcdhKey&&) noexcept;
    EcdhKey& operator=(EcdhKey&&) noexcept;
    EcdhKey(const EcdhKey&) = delete;
    EcdhKey& operator=(const EcdhKey&) = delete;

    bool generate();
    // Imports a private scalar (32 bytes, big-endian); for known-answer tests.
    bool import_private(const std::uint8_t d[32]);
    bool public_xy(std::uint8_t out[64]) const;
    // The peer point is checked to lie on the curve before use. out gets the
    // shared X coordinate, 32 bytes big-endian (the SEC 1 form; a backend
    // whose raw secret comes little-endian reverses it).
    bool agree(const std::uint8_t peer_xy[64], std::uint8_t out[32]) const;
    void reset();
    bool valid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// --- Fault points and call counters (test hooks) ------------------------------
// Each operation below is a fault point of platform/fault.h: "crypto.hmac",
// "crypto.gcm.open", "crypto.gcm.key", "crypto.gcm.encrypt",
// "crypto.gcm.decrypt", "crypto.ecdh.generate", "crypto.ecdh.agree". Armed
// bare, the point fails every call; armed with a key, "<point>:<n>" fails
// only the n-th call of the process (1-based, as crypto_calls counts them).
enum class CryptoOp { hmac, gcm_open, gcm_key, gcm_encrypt, gcm_decrypt, ecdh_generate, ecdh_agree, count_ };

const char* crypto_fault_point(CryptoOp op);
// Calls of op made so far in this process.
std::uint64_t crypto_calls(CryptoOp op);

}  // namespace qvplat
