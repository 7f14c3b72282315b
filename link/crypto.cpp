/*
 * Wraps the platform's hashing, key agreement, random number and AES-GCM services in small
 * functions that report failure as false or null. The MAC helpers come down to one hash over a
 * list of byte spans, so callers can cover several fields without joining them in a buffer first.
 * A key pair is created, used for an agreement and destroyed, while AES keys are made from one
 * algorithm handle shared by the whole process.
 */
#include "link/crypto.h"

#include <atomic>

#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "common/bytes/sha256.h"
#include "platform/keys/random.h"

namespace qvlink {

// The parts are hashed back to back with no separator, so "ab", "c" and "a", "bc" give the same
// result. Callers must use fixed widths or add a length byte themselves.
bool hmac_parts(const std::uint8_t* key, std::size_t key_len, std::initializer_list<ByteSpan> parts,
                std::uint8_t out[32]) {
    if (out == nullptr) return false;
    if (key == nullptr || key_len == 0) {
        qv::Sha256 h;
        for (const ByteSpan& part : parts)
            if (!part.empty()) h.update(part);
        h.finish(out);
        return true;
    }
    return qvplat::hmac_sha256(key, key_len, parts, out);
}

bool hmac_label(const std::uint8_t key[32], std::string_view label, std::uint8_t out[32]) {
    return hmac_parts(key, 32, {as_bytes(label)}, out);
}

EcdhPair::~EcdhPair() { ecdh_keypair_destroy(*this); }

bool ecdh_keypair_create(EcdhPair& pair) {
    // Clears the pair first, so a reused one never keeps an old public key after a failure.
    ecdh_keypair_destroy(pair);
    if (!pair.key.generate() || !pair.key.public_xy(pair.pub)) {
        ecdh_keypair_destroy(pair);
        return false;
    }
    return true;
}

bool ecdh_agree(const EcdhPair& pair, const std::uint8_t peer_pub[64], std::uint8_t out[32]) {
    if (peer_pub == nullptr || out == nullptr) return false;
    std::uint8_t any = 0;
    for (int i = 0; i < 64; ++i) any |= peer_pub[i];
    if (any == 0) return false;
    if (!pair.key.agree(peer_pub, out)) {
        wipe(out, 32);
        return false;
    }
    // The platform's "TRUNCATE" derivation hands the X coordinate over
    // little-endian; the Streaming PC keys its side from that order.
    for (int i = 0; i < 16; ++i) {
        // Swaps bytes 0 and 31, 1 and 30, up to 15 and 16, which reverses all 32 in place.
        const std::uint8_t t = out[i];
        out[i] = out[31 - i];
        out[31 - i] = t;
    }
    return true;
}

void ecdh_keypair_destroy(EcdhPair& pair) {
    pair.key.reset();
    wipe(pair.pub, sizeof pair.pub);
}

bool ct_equal(const void* a, const void* b, std::size_t n) {
    const auto* x = static_cast<const volatile std::uint8_t*>(a);
    const auto* y = static_cast<const volatile std::uint8_t*>(b);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(x[i] ^ y[i]);
    return diff == 0;
}

bool random_bytes(void* out, std::size_t n) { return qvplat::random_bytes(out, n); }

bool hex_decode(std::string_view text, std::uint8_t* out, std::size_t n) { return qv::hex_to_bytes(text, out, n); }

bool hex_member(std::string_view line, std::string_view name, std::uint8_t* out, std::size_t n) {
    const std::string v = qv::json_field_str(line, name);
    return v.size() == 2 * n && hex_decode(v, out, n);
}

const qvplat::GcmAlg* gcm_provider() {
    static std::atomic<qvplat::GcmAlg*> installed{nullptr};
    qvplat::GcmAlg* cur = installed.load(std::memory_order_acquire);
    if (cur != nullptr) return cur;
    qvplat::GcmAlg* mine = qvplat::gcm_alg_open(256);
    if (mine == nullptr) return nullptr;
    qvplat::GcmAlg* expected = nullptr;
    // When another thread has stored its handle first, the exchange fails and writes that handle
    // into expected, which is then returned.
    if (installed.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    // Another thread won the race: use its handle.
    qvplat::gcm_alg_close(mine);
    return expected;
}

bool gcm_key(qvplat::GcmKey& slot, const std::uint8_t key[32]) {
    slot.reset();
    const qvplat::GcmAlg* alg = gcm_provider();
    if (alg == nullptr) return false;
    return slot.make(alg, key, 32);
}

}  // namespace qvlink
