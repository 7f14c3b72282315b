/*
 * Hashes messages given whole or in pieces. Sha256::update runs full blocks through the current
 * engine and holds back a tail of under 64 bytes, which finish pads and hashes before writing the
 * state out. The engine is one process-wide function pointer, so sha256_use affects every Sha256
 * object, even mid-message; that works because both engines give identical results. sha256_hex
 * asks the platform instead and never consults that pointer.
 */
#include "common/bytes/sha256.h"

#include <algorithm>
#include <cstring>

#include <atomic>

#include "common/bytes/hex.h"
#include "common/bytes/sha256_blocks.h"
#include "platform/keys/hash.h"

namespace qv {
namespace sha256_detail {

// The extern declaration in the header gives this const array external linkage, which the CPU form
// needs; it loads four constants at a time, so their order matters there too.
const std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// n must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Words are big-endian: bytes 61 62 63 80 become 0x61626380. Widening to 32 bits first
            // keeps the shift by 24 unsigned.
            w[i] = (std::uint32_t{data[4 * i]} << 24) | (std::uint32_t{data[4 * i + 1]} << 16) |
                   (std::uint32_t{data[4 * i + 2]} << 8) | std::uint32_t{data[4 * i + 3]};
        }
        // Each word builds on words up to 16 places back, so they must be filled in rising order.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + round_constants[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The registers move down from h to a, each being read before it is overwritten; t1
            // and t2 are taken first because they need the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the previous state, not replacing it, chains each block to those before it.
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
        state[4] += e; state[5] += f; state[6] += g; state[7] += h;
    }
}

}  // namespace sha256_detail

namespace {

using sha256_detail::BlocksFn;

BlocksFn initial_engine() {
    const BlocksFn cpu = sha256_detail::blocks_cpu();
    return cpu != nullptr ? cpu : &sha256_detail::blocks_portable;
}

// Chosen on first use, so hashing during another file's static set-up works.
std::atomic<BlocksFn> g_blocks{nullptr};

// Threads racing through the first use compute the same pointer, and no other data is published
// through it, so relaxed ordering is enough.
BlocksFn engine_fn() {
    BlocksFn fn = g_blocks.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = initial_engine();
        g_blocks.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

void run_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    engine_fn()(state, data, blocks);
}

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

Sha256::Sha256() { reset(); }

// buffer_ keeps its old bytes; fill_ at 0 marks them as meaningless.
void Sha256::reset() {
    std::memcpy(state_, kInit, sizeof state_);
    count_ = 0;
    fill_ = 0;
}

// Advances state_ alone: bytes passed here directly are not in count_, so the length written by
// finish leaves them out.
void Sha256::block(const std::uint8_t data[64]) { run_blocks(state_, data, 1); }

void Sha256::update(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    count_ += length;
    // Held-back bytes come earlier in the message, so they must be completed first. With fill_ at
    // 60 and 200 new bytes, 4 complete the buffer, 192 run as three blocks and 4 are kept.
    if (fill_ > 0) {
        const std::size_t take = std::min(length, sizeof buffer_ - fill_);
        std::memcpy(buffer_ + fill_, p, take);
        fill_ += take;
        p += take;
        length -= take;
        // The input is used up here; going on would hash a block whose end is stale.
        if (fill_ < sizeof buffer_) return;
        block(buffer_);
        fill_ = 0;
    }
    // Whole blocks are hashed straight from the caller's memory, without a copy.
    if (length >= 64) {
        const std::size_t whole = length / 64;
        run_blocks(state_, p, whole);
        p += whole * 64;
        length -= whole * 64;
    }
    // The buffer is empty by now, so the tail starts at its front and fill_ stays below 64 between
    // calls.
    if (length > 0) {
        std::memcpy(buffer_, p, length);
        fill_ = length;
    }
}

void Sha256::finish(std::uint8_t digest[32]) {
    const std::uint64_t bits = count_ * 8;
    // There is always room for this marker byte, since update never leaves the buffer full.
    buffer_[fill_++] = 0x80;
    // The last 8 bytes of the final block hold the bit length. A 55-byte tail plus the marker
    // fills 56 and fits; a 56-byte tail makes 57, so the length moves to an extra block.
    if (fill_ > 56) {
        std::memset(buffer_ + fill_, 0, sizeof buffer_ - fill_);
        block(buffer_);
        fill_ = 0;
    }
    std::memset(buffer_ + fill_, 0, 56 - fill_);
    for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    block(buffer_);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
    }
    reset();
}

std::string Sha256::finish_hex() {
    std::uint8_t digest[32];
    finish(digest);
    return hex_lower(digest, sizeof digest);
}

std::string sha256_hex(const void* bytes, std::size_t length) {
    std::uint8_t digest[32];
    if (!qvplat::sha256_digest(bytes, length, digest)) return {};
    return hex_lower(digest, sizeof digest);
}
std::string sha256_hex(std::string_view bytes) { return sha256_hex(bytes.data(), bytes.size()); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return sha256_hex(bytes.data(), bytes.size()); }

std::string sha256_hex_own(const void* bytes, std::size_t length) {
    Sha256 h;
    h.update(bytes, length);
    return h.finish_hex();
}
std::string sha256_hex_own(std::string_view bytes) { return sha256_hex_own(bytes.data(), bytes.size()); }
std::string sha256_hex_own(std::span<const std::uint8_t> bytes) {
    return sha256_hex_own(bytes.data(), bytes.size());
}

bool sha256_cpu_available() { return sha256_detail::blocks_cpu() != nullptr; }

Sha256Engine sha256_engine() {
    // Asking also settles the engine if nothing has been hashed yet.
    return engine_fn() == &sha256_detail::blocks_portable ? Sha256Engine::portable
                                                                                         : Sha256Engine::cpu;
}

bool sha256_use(Sha256Engine engine) {
    const BlocksFn cpu = sha256_detail::blocks_cpu();
    if (engine == Sha256Engine::cpu && cpu != nullptr) {
        g_blocks.store(cpu, std::memory_order_relaxed);
        return true;
    }
    // Reached for a portable request, or for a CPU request that cannot be met; only the first
    // counts as success.
    g_blocks.store(&sha256_detail::blocks_portable, std::memory_order_relaxed);
    return engine == Sha256Engine::portable;
}

}  // namespace qv
