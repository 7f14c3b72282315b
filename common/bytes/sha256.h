#pragma once
// SHA-256 (FIPS 180-4) as lower-case hexadecimal text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Self-contained incremental SHA-256; no system call.
class Sha256 {
public:
    Sha256();

    void update(const void* bytes, std::size_t length);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }

    // Pads, writes the digest and resets to the initial state so the object
    // can hash the next message.
    void finish(std::uint8_t digest[32]);
    std::string finish_hex();

    // The compression function over one 64-byte block.
    void block(const std::uint8_t data[64]);

private:
    void reset();

    std::uint32_t state_[8];
    std::uint64_t count_ = 0;  // bytes hashed so far
    std::uint8_t buffer_[64];
    std::size_t fill_ = 0;
};

// Digest through the platform's hash provider. An empty text when hashing
// fails: a failure never looks like a digest.
std::string sha256_hex(const void* bytes, std::size_t length);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Digest with Sha256; it cannot fail.
std::string sha256_hex_own(const void* bytes, std::size_t length);
std::string sha256_hex_own(std::string_view bytes);
std::string sha256_hex_own(std::span<const std::uint8_t> bytes);

// Which compression function Sha256 runs: the CPU's SHA instructions where the
// processor has them (checked once at start), the portable one otherwise.
enum class Sha256Engine { portable, cpu };
bool sha256_cpu_available();
Sha256Engine sha256_engine();
// Picks the engine for the whole process (for tests and benchmarks); asking
// for the CPU's where it is missing keeps the portable one. False then.
bool sha256_use(Sha256Engine engine);

}  // namespace qv
