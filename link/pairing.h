#pragma once
// The pairing record (what this PC knows of the one Streaming PC it is paired
// with) and the keys derived from its secret.
#include <array>
#include <cstdint>
#include <string>

namespace qvlink {

inline constexpr std::int32_t default_control_port = 47821;
inline constexpr std::int32_t default_media_port = 9010;

struct Pairing {
    std::string label;  // the address as typed right after pairing; the peer's name once loaded
    std::string host;   // the Streaming PC's IPv4 address, dotted
    std::string name;   // the Streaming PC's name (at most 63 bytes)
    std::string kid;    // 16 lower-case hex digits, derived from the secret
    std::int32_t control_port = default_control_port;
    std::int32_t media_port = default_media_port;
    std::array<std::uint8_t, 32> secret{};
    bool paired = false;
    std::int64_t expiry = 0;  // Unix seconds; 0 for a local pairing

    Pairing() = default;
    Pairing(const Pairing&) = default;
    Pairing& operator=(const Pairing&) = default;
    // A move empties the source's texts and copies the rest.
    Pairing(Pairing&& o) noexcept;
    Pairing& operator=(Pairing&& o) noexcept;
    ~Pairing();

    // Paired, and no expiry or the Unix clock still below it.
    bool valid() const;
    // Zeroes the secret.
    void wipe_secret();
};

// Keys and texts derived from a pairing secret; never stored. Wiped when destroyed.
struct LinkKeys {
    std::uint8_t auth[32] = {};    // signs the handshake
    std::uint8_t status[32] = {};  // seeds the session keys
    std::uint8_t srt[32] = {};     // feeds the SRT passphrase only
    char kid[17] = {};             // 16 lower-case hex digits
    char srt_pass[33] = {};        // 32 lower-case hex digits

    LinkKeys() = default;
    LinkKeys(const LinkKeys&) = delete;
    LinkKeys& operator=(const LinkKeys&) = delete;
    ~LinkKeys() { wipe(); }
    void wipe();
};

// False when any HMAC fails; every field is then zero.
bool derive_link_keys(const std::uint8_t secret[32], LinkKeys& out);
// The kid, or "" when the derivation fails.
std::string kid_of_secret(const std::uint8_t secret[32]);
// "" for an all-zero secret (or a failed derivation), else 32 lower-case hex digits.
std::string srt_passphrase(const std::uint8_t secret[32]);

}  // namespace qvlink
