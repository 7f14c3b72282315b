#pragma once
// Pairing with a Streaming PC by the six-digit code it shows.
//
// On the control port the two PCs run an ephemeral ECDH P-256 exchange, then
// prove one digit at a time that both know the code: this side commits to a
// digit with a fresh nonce, the Streaming PC proves the same digit, and only
// then is the nonce revealed. The first wrong digit ends the attempt. The
// pairing secret is derived from the exchange and never sent.
//
// Wire order: hello (Streaming PC), p2.start, then p2.pub / p2.busy / p2.closed,
// p2.c, six times p2.r followed by p2.o, and last p2.done.
#include <cstdint>
#include <string>
#include <string_view>

#include "link/pairing.h"

namespace qvlink {

inline constexpr int pair_connect_ms = 2000;
inline constexpr int pair_hello_ms = 3000;
inline constexpr int pair_reply_ms = 5000;
// Three wrong codes within this window stop further attempts until the
// oldest of them has aged out of it.
inline constexpr std::uint64_t pair_failure_window_ms = 600000;
inline constexpr std::size_t pair_failure_limit = 3;

// Pairs with the Streaming PC at host:port. Returns "" on success (out is then
// filled and paired) or the user text of the failure (out untouched). An
// expiry other than 0 asks for a cloud link, which is always refused. reason,
// when given, gets "name", "range", "timeout", "refused", "nocode",
// "expired", "code" or "".
std::string pair_with_code(const std::string& host, int port, const std::string& code, Pairing& out,
                           std::int64_t expiry = 0, std::string* reason = nullptr);
inline std::string pair_with_code(const std::string& host, int port, const std::string& code, Pairing& out,
                                  std::string* reason) {
    return pair_with_code(host, port, code, out, 0, reason);
}

inline constexpr std::size_t peer_name_max = 63;

// Drops bytes 0x00-0x1F, '"' and '\', keeps at most 63 bytes; "PC" when
// nothing is left. These are the bytes the pairing confirmations cover.
std::string clean_peer_name(std::string_view name);
// The same name as it is stored and shown: cut back to a whole UTF-8
// character within the 63 bytes.
std::string shown_peer_name(std::string_view name);

// The pairing operation, as the sender's --pair and the tray's pairing route
// run it: read the pairing file, take "pair-op.lock" (no waiting), check that
// the file did not change, pair with the code and save the new pairing. On
// success peer_name (when given) gets the Streaming PC's name.
std::string run_pairing_operation(const std::string& host, int port, const std::string& code,
                                  std::string* peer_name = nullptr, std::string* reason = nullptr);

// --- values both ends compute --------------------------------------------------------
struct PairKeys {
    std::uint8_t commit[32] = {};
    std::uint8_t confirm[32] = {};
    std::uint8_t link[32] = {};  // becomes the pairing secret

    PairKeys() = default;
    PairKeys(const PairKeys&) = delete;
    PairKeys& operator=(const PairKeys&) = delete;
    ~PairKeys() { wipe(); }
    void wipe();
};

// T = SHA-256(transcript label ‖ sender public key ‖ receiver public key),
// PRK = HMAC(T, shared), and the three keys HMAC(PRK, label). All are wiped
// on failure.
bool pair_key_schedule(const std::uint8_t sender_pub[64], const std::uint8_t receiver_pub[64],
                       const std::uint8_t shared[32], PairKeys& out);
// HMAC(commit key, sender role ‖ i ‖ digit ‖ nonce).
bool digit_commit(const PairKeys& k, int i, char digit, const std::uint8_t nonce[16], std::uint8_t out[32]);
// HMAC(commit key, receiver role ‖ i ‖ digit).
bool digit_proof(const PairKeys& k, int i, char digit, std::uint8_t out[32]);
// HMAC(confirm key, sender fin label ‖ name length ‖ name).
bool sender_fin(const PairKeys& k, std::string_view name, std::uint8_t out[32]);
// HMAC(confirm key, receiver fin label ‖ name length ‖ name ‖ media port, 16-bit big-endian).
bool receiver_fin(const PairKeys& k, std::string_view name, int media_port, std::uint8_t out[32]);

// --- readers of the Streaming PC's messages ------------------------------------------
// Each takes one received line; false when it is not that message in a usable form.
// p2.pub with a "pub" of exactly 128 hex digits.
bool read_p2_pub(const std::string& line, std::uint8_t pub[64]);
// p2.r of exchange r with a "p" of exactly 64 hex digits.
bool read_p2_r(const std::string& line, int r, std::uint8_t proof[32]);
// p2.done: its name (cleaned), "media_port" in 1..65535 and a 64-digit "fin".
// False for another message type; bad_values tells a p2.done whose port or
// fin is unusable.
bool read_p2_done(const std::string& line, std::string& name, int& media_port, std::uint8_t fin[32],
                  bool& bad_values);

// --- test hooks --------------------------------------------------------------------------
// The clock of the failed-attempt window (the tick count unless set; null resets).
void set_pair_clock(std::uint64_t (*now_ms)());
// Forgets every failed attempt.
void pair_failures_clear();
std::size_t pair_failures_count();

}  // namespace qvlink
