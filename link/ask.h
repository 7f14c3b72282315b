#pragma once
// One question to the Streaming PC on a session of its own, and the sealer
// features use to protect a payload inside a request a second time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/pairing.h"
#include "link/session.h"

namespace qvlink {

// How long the answer may take once the request is out.
inline constexpr int ask_reply_ms = 12000;

// Builds the complete sealed line from the open session (for requests whose
// payload needs the session); "" makes the call give up without sending.
using RequestBuilder = std::function<std::string(Sess&)>;

// Takes the current pairing, opens a session, sends one sealed request (the
// builder's line, else the sealed `request` object), waits for one sealed
// answer and closes. True: `reply` holds the answer's plain JSON object.
// False: `error` (when given) holds the user text. With `expected`, the call
// refuses when the current pairing's id, host or control port differ from it.
// Nothing is retried; the session keys are wiped on every path.
bool ask_streaming_pc(std::string_view request, std::string& reply, std::string* error = nullptr,
                      const RequestBuilder& builder = {}, const Pairing* expected = nullptr);

// AES-128-GCM under the first 16 bytes of HMAC(secret, media label), nonce =
// tag byte, three zero bytes, counter (64-bit big-endian); no additional
// data. `out` gets `len` bytes; the 16-byte tag goes to / comes from
// `tag_buf`. A counter must never repeat for one secret.
bool media_crypt(const std::uint8_t secret[32], std::uint8_t tag, std::uint64_t counter, const std::uint8_t* in,
                 std::size_t len, std::uint8_t* out, std::uint8_t tag_buf[16], bool decrypt);

}  // namespace qvlink
