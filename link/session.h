#pragma once
// Session state of the control link after the handshake, and the sealing and
// opening of the lines it carries. Version 4: AES-256-GCM with one key per
// direction, replaced every 4096 frames; version 3: AES-256-GCM with a key
// derived per frame from the session key; version 2: plain JSON carrying a
// counter and an HMAC. Frames are accepted only in strict order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/keys/crypto.h"

namespace qvlink {

// Frames per key epoch of a version-4 direction.
inline constexpr std::uint64_t v4_epoch_frames = 4096;
// Longest line of the control link, without its line feed.
inline constexpr std::size_t max_line = 131072;

// One direction of a version-4 session.
struct DirState {
    std::uint8_t key[32] = {};      // key of the current epoch
    std::uint8_t ready = 0;
    std::uint8_t channel = 0;       // channel tag byte
    std::uint8_t role = 0;          // role byte of the side that seals in this direction
    std::uint64_t epoch_len = 0;
    std::uint64_t epoch = 0;        // epoch whose key is held
    std::uint64_t last = 0;         // counter of the last frame sealed or accepted
    qvplat::GcmKey key_obj;         // made from key on first use
    std::string buf;                // reused for every frame of this direction

    DirState() = default;
    DirState(const DirState&) = delete;
    DirState& operator=(const DirState&) = delete;
    ~DirState() { reset(); }

    void reset();
    // key = HMAC(master, direction label ‖ channel ‖ role); ready on success.
    bool setup(const std::uint8_t master[32], std::uint8_t channel_byte, std::uint8_t role_byte);
    // Seals the next frame: out_n gets its counter, out the ciphertext and the 16-byte tag.
    bool seal(std::string_view plain, std::uint64_t& out_n, std::string& out);
    // The same into dst, which holds plain's size + 16 bytes.
    bool seal_to(std::string_view plain, std::uint64_t& out_n, std::uint8_t* dst);
    // Opens frame n (exactly last + 1); nothing changes when it fails.
    bool open(std::uint64_t n, std::string_view sealed, std::string& out);
    // The same in place: data holds the ciphertext and the tag (len bytes in
    // all) and gets the plain text in its first len - 16 bytes.
    bool open_in_place(std::uint64_t n, std::uint8_t* data, std::size_t len);
    // key := HMAC(key, ratchet label).
    static bool ratchet(std::uint8_t key[32]);
};

struct Sess {
    std::uint8_t key[32] = {};          // session key
    std::uint64_t send_counter = 0;     // last line sealed
    std::uint64_t recv_counter = 0;     // last line accepted
    std::uint8_t own_role;
    std::uint8_t peer_role;
    std::uint8_t v3 = 0;                // versions 3 and 4
    std::uint8_t v4 = 0;                // version 4
    DirState send_dir;
    DirState recv_dir;

    Sess();
    Sess(const Sess&) = delete;
    Sess& operator=(const Sess&) = delete;
    ~Sess() { wipe(); }

    // Zeroes the key, counters and flags, and resets both directions.
    void wipe();
    // 4, 3 or 2 by the flags.
    int version() const { return v4 ? 4 : v3 ? 3 : 2; }

    // Version-4 keys: master = HMAC(status key, master label ‖ shared ‖ nr ‖ ns ‖ er ‖ es);
    // session key = HMAC(master, session label); the send direction is set up
    // with own_role_byte, the receive direction with peer_role_byte. The
    // master is wiped. On failure both version flags are clear.
    bool derive_v4(const std::uint8_t status_key[32], const std::uint8_t shared[32], const std::uint8_t nr[16],
                   const std::uint8_t ns[16], const std::uint8_t er[64], const std::uint8_t es[64],
                   std::uint8_t own_role_byte, std::uint8_t peer_role_byte);
};

// The line to send for a plain JSON object; "" on any failure.
std::string seal(Sess& s, std::string_view plain);
// The same into line, reusing its storage; false with line empty on failure.
bool seal_into(Sess& s, std::string_view plain, std::string& line);
// Why a received line was refused.
enum class FrameErr : std::uint8_t {
    ok = 0,
    malformed,     // not the shape of a frame of this version, or truncated
    out_of_order,  // replayed, dropped before or reordered
    forged,        // the tag or MAC does not match
    not_object,    // opened, but not one plain JSON object
    no_key,        // the key for the frame could not be made
};
// A short English text for the log ("frame out of order", ...).
std::string_view frame_err_text(FrameErr e);

// Opens a received line into its plain JSON object; FrameErr::ok, or the
// reason it was refused (counters unchanged).
// Sealed lines are decrypted in place in a buffer of the session that then
// trades places with out, so a caller that reuses out allocates nothing.
FrameErr open_frame(Sess& s, std::string_view line, std::string& out);
// True for FrameErr::ok; otherwise writes "<where>: <reason>" to standard
// error first, so a refused line leaves its reason in the log.
bool frame_opened(FrameErr e, std::string_view where);

}  // namespace qvlink
