#pragma once
// The control-link handshake, connecting side: after the TCP connect the
// Streaming PC sends hello, this side answers auth2, the Streaming PC ends
// with auth2.ok (or refuses with upgrade). Both sides prove that they hold
// the pairing secret without sending it.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/flat_json.h"
#include "link/conn.h"
#include "link/pairing.h"
#include "link/session.h"

namespace qvlink {

// Time limits of the handshake.
inline constexpr int handshake_connect_ms = 2000;
inline constexpr int handshake_reply_ms = 3000;

// The version-4 offer of a parsed hello. offered: the hello has a "v4" or an
// "er" member, or is not a flat object the reader accepts; valid: "v4" is the
// number 1 and "er" a string of exactly 128 hex digits, decoded into er.
struct V4Offer {
    bool offered = false;
    bool valid = false;
    std::uint8_t er[64] = {};
};
V4Offer hello_v4_offer(const qv::SmallJson& hello);

// What this side reads of a hello line: "t" must be "hello", "v" the number
// 2 and "nr" exactly 32 hex digits (either case); false otherwise.
struct Hello {
    std::uint8_t nr[16] = {};
    std::int64_t v3 = -1;  // the "v3" number, -1 when absent
    V4Offer offer;
};
bool read_hello(std::string_view line, Hello& out);

// One attempt: connect, hello, auth2, answer. On true the connection is open
// and the session ready; outcome is 2, 3 or 4. On false the socket is closed,
// the session holds no key, and outcome tells why (see link/policy.h).
bool open_session(const Pairing& pairing, Conn& conn, Sess& sess, int* outcome = nullptr);

// --- values both ends compute ------------------------------------------------------

// The sender MAC (role = sender role byte) or receiver MAC (receiver role
// byte) of auth2 / auth2.ok for a version; er and es are used by version 4 only.
bool auth_mac(int version, std::uint8_t role, const std::uint8_t auth_key[32], const std::uint8_t nr[16],
              const std::uint8_t ns[16], const std::uint8_t er[64], const std::uint8_t es[64], std::uint8_t out[32]);
// The MAC of an upgrade demand.
bool upgrade_mac(const std::uint8_t auth_key[32], const std::uint8_t nr[16], const std::uint8_t ns[16],
                 std::uint8_t out[32]);
// Session key of versions 2 and 3: HMAC(status key, nr ‖ ns).
bool session_key_v23(const std::uint8_t status_key[32], const std::uint8_t nr[16], const std::uint8_t ns[16],
                     std::uint8_t out[32]);

// The auth2 line: "t", "kid", "ns", "mac", then "v3" for versions 3 and 4,
// "v4" and "es" for version 4.
std::string auth2_line(int version, std::string_view kid, const std::uint8_t ns[16], const std::uint8_t mac[32],
                       const std::uint8_t es[64]);

}  // namespace qvlink
