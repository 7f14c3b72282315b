/*
 * Turns outgoing messages into text lines and checks and opens incoming ones, in three formats
 * chosen by the version flags in Sess. seal_into and open_frame test v4 first, then v3, and
 * otherwise use version 2, which leaves the text readable and appends an HMAC, while the other two
 * encrypt it and carry it as Base64. Each direction counts its frames from 1, and a receiver
 * accepts only the number after the last one. Counters move only after the cryptographic step
 * succeeded. derive_v4 must have set up both DirState objects before version 4 frames can pass,
 * and version 3 borrows their buffers as work space.
 */
#include "link/session.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "common/bytes/base64.h"
#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "link/crypto.h"
#include "link/protocol_constants.h"

namespace qvlink {

namespace {

// The limits fit together: version 3 refuses to send once its counter is above 2^63 - 3, so its
// highest number is 2^63 - 2, exactly the largest that parse_counter accepts. Version 4 stops
// earlier, with 2^62 - 1 as its last number.
constexpr std::uint64_t v4_counter_limit = 4611686018427387904ULL;   // 2^62
constexpr std::uint64_t v3_send_limit = 9223372036854775805ULL;      // 2^63 - 3
constexpr std::uint64_t line_counter_max = 9223372036854775806ULL;  // 2^63 - 2
constexpr std::size_t max_cipher = 0x7fffffff;
constexpr std::size_t tag_len = 16;

constexpr std::string_view t_member = "\"t\":\"";
constexpr std::string_view prefix_v4 = "{\"t\":\"e4\",\"n\":";
constexpr std::string_view prefix_v3 = "{\"t\":\"e\",\"n\":";
constexpr std::string_view d_member = ",\"d\":\"";
constexpr std::string_view mac_member = ",\"mac\":\"";
constexpr std::size_t mac_hex_len = 64;
// A v2 line ends in the mac member, its 64 hex digits and the closing quote and brace.
constexpr std::size_t mac_tail_len = mac_member.size() + mac_hex_len + 2;
// Shorter than its prefix and this, a sealed line cannot hold a counter, the
// "d" member and the closing quote and brace.
constexpr std::size_t sealed_tail_min = 11;
// What a sealed line adds around the Base64 text: prefix, counter and members, with room.
constexpr std::size_t sealed_frame_max = 64;

// Most significant byte first: 258 becomes six zero bytes, then 1 and 2.
void put_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

// Key material on the stack that is wiped when it goes out of scope.
using Key32 = SecretBytes<32>;

// Frame numbers start at 1, hence the subtraction: with a length of 4, frames 1 to 4 are in epoch
// 0 and frame 5 is in epoch 1. Callers make sure that n is at least 1 and len is not zero.
std::uint64_t epoch_of(std::uint64_t n, std::uint64_t len) { return (n - 1) / len; }

// Bytes 0 and 1 name the sealing side and the channel, bytes 4 to 11 hold n. GCM needs a different
// nonce for each frame under one key, which the rising n provides.
void v4_nonce(std::uint8_t nonce[12], std::uint8_t role, std::uint8_t channel, std::uint64_t n) {
    nonce[0] = role;
    nonce[1] = channel;
    nonce[2] = 0;
    nonce[3] = 0;
    put_be64(nonce + 4, n);
}

void v4_ad(std::uint8_t ad[16], std::uint8_t channel, std::uint64_t n) {
    // The label is exactly 7 bytes, as its header asserts, so label, channel and counter fill the
    // 16 bytes. Both ends must build the same bytes or the tag check fails.
    for (std::size_t i = 0; i < 7; ++i) ad[i] = static_cast<std::uint8_t>(proto::label_ad_v4[i]);
    ad[7] = channel;
    put_be64(ad + 8, n);
}

// Both directions of version 3 use one frame key, so the role byte is what keeps frame 1 of the
// sender and frame 1 of the receiver from sharing a nonce.
void v3_nonce(std::uint8_t nonce[12], std::uint8_t role, std::uint64_t n) {
    nonce[0] = role;
    nonce[1] = 0;
    nonce[2] = 0;
    nonce[3] = 0;
    put_be64(nonce + 4, n);
}

// A plain object the sealed formats carry, checked before sealing and after
// opening: more than 4 bytes, starting with "{" and holding the start of a
// "t" member.
bool sealable_object(std::string_view plain) {
    return plain.size() > 4 && plain[0] == '{' && plain.find(t_member) != std::string_view::npos;
}

// Lays out prefix, n and the start of the "d" member in line, sized for
// cipher_len bytes of Base64 and the closing quote and brace; returns where
// the Base64 text goes.
char* sealed_line_head(std::string& line, std::string_view prefix, std::uint64_t n, std::size_t cipher_len) {
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, n);
    const auto n_len = static_cast<std::size_t>(res.ptr - digits);
    const std::size_t b64 = qv::base64_encoded_size(cipher_len);
    // The whole length is known up front, so the line is sized once. With the version-4 prefix, n
    // = 7 and 24 cipher bytes it is 14 + 1 + 6 + 32 + 2 = 55 characters.
    line.resize(prefix.size() + n_len + d_member.size() + b64 + 2);
    char* p = line.data();
    p = std::copy(prefix.begin(), prefix.end(), p);
    p = std::copy(digits, res.ptr, p);
    p = std::copy(d_member.begin(), d_member.end(), p);
    // The closing characters go in now, behind the gap of b64 characters that the caller must fill
    // completely.
    p[b64] = '"';
    p[b64 + 1] = '}';
    return p;
}

// Reads n right after the prefix: unsigned decimal digits followed directly
// by the start of the "d" member, 1 <= n <= 2^63 - 2. d_start gets the offset
// of the Base64 text.
bool parse_counter(std::string_view line, std::size_t prefix_len, std::uint64_t& n, std::size_t& d_start) {
    std::size_t i = prefix_len;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        // Nineteen digits stay below 2^64, so the multiplication can't wrap before the range check
        // below sees the value.
        if (++digits > 19) return false;  // more than 2^63 - 2 can hold
        value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
        ++i;
    }
    if (digits == 0 || line.substr(i, d_member.size()) != d_member) return false;
    if (value < 1 || value > line_counter_max) return false;
    n = value;
    d_start = i + d_member.size();
    return true;
}

// The Base64 member d of a sealed line, decoded into out; at least the tag
// and a two-byte object.
bool decode_d(std::string_view line, std::size_t d_start, std::string& out) {
    // In a line ending in ,"d":"} one quote serves as both the opening and the closing one, so
    // d_start lies past the end of the text. Without this test the length below would wrap. The
    // caller has already checked that the line has at least two characters.
    if (d_start > line.size() - 2) return false;
    const std::string_view d = line.substr(d_start, line.size() - 2 - d_start);
    if (!qv::base64_decode(d, out)) return false;
    return out.size() >= tag_len + 2;
}

std::uint8_t* bytes_of(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

bool ends_with_quote_brace(std::string_view line) {
    return line.size() >= 2 && line[line.size() - 2] == '"' && line[line.size() - 1] == '}';
}

// The cipher text goes into the direction's buffer and from there as Base64
// straight into the line.
bool seal_v4(Sess& s, std::string_view plain, std::string& line) {
    DirState& d = s.send_dir;
    const std::uint64_t n = d.last + 1;
    d.buf.resize(plain.size() + tag_len);
    std::uint64_t sealed_n = 0;
    // The line will carry n, so it must be the very number that seal_to put into the nonce and the
    // additional data.
    if (!d.seal_to(plain, sealed_n, bytes_of(d.buf)) || sealed_n != n) return false;
    s.send_counter = n;
    char* text = sealed_line_head(line, prefix_v4, n, d.buf.size());
    qv::base64_encode_to(d.buf.data(), d.buf.size(), text);
    return true;
}

bool seal_v3(Sess& s, std::string_view plain, std::string& line) {
    if (s.send_counter > v3_send_limit) return false;
    const std::uint64_t n = s.send_counter + 1;
    // Derived anew from the session key for each frame and wiped on return; version 3 keeps no
    // frame key between calls.
    Key32 frame_key;
    qvplat::GcmKey key_obj;
    if (!hmac_label(s.key, proto::label_frame_key_v3, frame_key.b) || !gcm_key(key_obj, frame_key.b)) return false;
    std::uint8_t nonce[12];
    v3_nonce(nonce, s.own_role, n);
    std::string& sealed = s.send_dir.buf;
    sealed.resize(plain.size() + tag_len);
    auto* out = bytes_of(sealed);
    if (!key_obj.encrypt(nonce, as_bytes(proto::label_ad_v3), reinterpret_cast<const std::uint8_t*>(plain.data()),
                         plain.size(), out, out + plain.size()))
        return false;
    // Stepped only after encryption succeeded, so a failed call leaves no gap that the peer would
    // refuse as out of order.
    s.send_counter = n;
    char* text = sealed_line_head(line, prefix_v3, n, sealed.size());
    qv::base64_encode_to(sealed.data(), sealed.size(), text);
    return true;
}

std::string seal_v2(Sess& s, std::string_view plain) {
    if (plain.size() <= 4) return {};
    const std::size_t t = plain.find(t_member);
    if (t == std::string_view::npos) return {};
    // The "t" value ends at the first quote after its opening quote. A text
    // without that quote, or not ending in the object's closing brace, would
    // make a broken line: refuse it.
    const std::size_t close = plain.find('"', t + t_member.size());
    if (close == std::string_view::npos || plain.back() != '}') return {};
    const std::string_view head = plain.substr(0, close + 1);
    // Leaves out the final brace. For {"t":"hi","x":1} and n = 5, head is {"t":"hi" and tail is
    // ,"x":1 so the body becomes {"t":"hi","n":5,"x":1 and stays open for the mac member.
    const std::string_view tail = plain.substr(close + 1, plain.size() - close - 2);
    const std::uint64_t n = s.send_counter + 1;
    std::string body;
    body.reserve(plain.size() + 96);
    body.append(head).append(",\"n\":").append(std::to_string(static_cast<std::int64_t>(n))).append(tail);
    std::uint8_t mac[32];
    const std::uint8_t role = s.own_role;
    // The MAC covers the role byte and the body without its closing brace. Because of the role, a
    // line sent back to its own sender does not pass as the peer's.
    if (!hmac_parts(s.key, 32, {ByteSpan(&role, 1), as_bytes(body)}, mac)) return {};
    s.send_counter = n;
    body.append(mac_member).append(qv::hex_lower(mac, 32)).append("\"}");
    return body;
}

// The frame is decoded into the direction's buffer and decrypted there; on
// success the buffer and out trade places.
FrameErr open_v4(Sess& s, std::string_view line, std::string& out) {
    if (line.size() < prefix_v4.size() + sealed_tail_min || line.substr(0, prefix_v4.size()) != prefix_v4 ||
        !ends_with_quote_brace(line))
        return FrameErr::malformed;
    std::uint64_t n = 0;
    std::size_t d_start = 0;
    if (!parse_counter(line, prefix_v4.size(), n, d_start)) return FrameErr::malformed;
    std::string& buf = s.recv_dir.buf;
    if (!decode_d(line, d_start, buf)) return FrameErr::malformed;
    // open_in_place makes the same test, but asking here first lets the caller tell a wrong order
    // from a failed check.
    if (n != s.recv_dir.last + 1) return FrameErr::out_of_order;
    // A key that could not be made also ends up here as forged; only versions 3 and 2 report
    // no_key.
    if (!s.recv_dir.open_in_place(n, bytes_of(buf), buf.size())) return FrameErr::forged;
    buf.resize(buf.size() - tag_len);
    // The frame has passed its check by now and recv_dir has counted it, so its number is used up
    // even when the content is refused.
    if (!sealable_object(buf)) return FrameErr::not_object;
    s.recv_counter = n;
    out.swap(buf);
    return FrameErr::ok;
}

FrameErr open_v3(Sess& s, std::string_view line, std::string& out) {
    if (line.size() < prefix_v3.size() + sealed_tail_min || line.substr(0, prefix_v3.size()) != prefix_v3 ||
        !ends_with_quote_brace(line))
        return FrameErr::malformed;
    std::uint64_t n = 0;
    std::size_t d_start = 0;
    if (!parse_counter(line, prefix_v3.size(), n, d_start)) return FrameErr::malformed;
    // Tested before the Base64 is decoded and a key is derived, so a line with the wrong number
    // costs little.
    if (n != s.recv_counter + 1) return FrameErr::out_of_order;
    std::string& buf = s.recv_dir.buf;
    if (!decode_d(line, d_start, buf)) return FrameErr::malformed;
    const std::size_t ct_len = buf.size() - tag_len;
    Key32 frame_key;
    qvplat::GcmKey key_obj;
    if (!hmac_label(s.key, proto::label_frame_key_v3, frame_key.b) || !gcm_key(key_obj, frame_key.b))
        return FrameErr::no_key;
    std::uint8_t nonce[12];
    // Uses the peer's role, because the nonce must match the one the sealing side built.
    v3_nonce(nonce, s.peer_role, n);
    std::uint8_t* data = bytes_of(buf);
    if (!key_obj.decrypt(nonce, as_bytes(proto::label_ad_v3), data, ct_len, data, data + ct_len))
        return FrameErr::forged;
    buf.resize(ct_len);
    if (!sealable_object(buf)) return FrameErr::not_object;
    s.recv_counter = n;
    out.swap(buf);
    return FrameErr::ok;
}

FrameErr open_v2(Sess& s, std::string_view line, std::string& out) {
    // Searches from the end and requires exactly 8 + 64 + 2 = 74 characters from there, so the MAC
    // must be the last member and an earlier "mac" in the body is not taken for it.
    const std::size_t pos = line.rfind(mac_member);
    if (pos == std::string_view::npos || line.size() != pos + mac_tail_len || !ends_with_quote_brace(line))
        return FrameErr::malformed;
    std::uint8_t mac[32];
    if (!hex_decode(line.substr(pos + mac_member.size(), mac_hex_len), mac, 32)) return FrameErr::malformed;
    std::uint8_t expect[32];
    const std::uint8_t role = s.peer_role;
    const std::string_view signed_part = line.substr(0, pos);
    if (!hmac_parts(s.key, 32, {ByteSpan(&role, 1), as_bytes(signed_part)}, expect)) return FrameErr::no_key;
    if (!ct_equal(mac, expect, 32)) return FrameErr::forged;
    std::string body(signed_part);
    // Restores the brace that the MAC left out, so that the body is a complete object again. Its
    // number is read only now, after the MAC held.
    body.push_back('}');
    const std::int64_t n = qv::json_field_int(body, "n");
    // The sign is tested first, since a negative number would turn into a huge unsigned one in the
    // cast.
    if (n < 0 || static_cast<std::uint64_t>(n) != s.recv_counter + 1) return FrameErr::out_of_order;
    s.recv_counter = static_cast<std::uint64_t>(n);
    out = std::move(body);
    return FrameErr::ok;
}

}  // namespace

// --- DirState ---------------------------------------------------------------------

void DirState::reset() {
    wipe(key, sizeof key);
    // While this is 0, seal_to and open_in_place refuse to work, so a reset direction needs setup
    // before its next frame.
    ready = 0;
    channel = 0;
    role = 0;
    epoch_len = 0;
    epoch = 0;
    last = 0;
    key_obj.reset();
    // The buffer last held a frame's plain text (or the caller's earlier one).
    if (!buf.empty()) wipe(bytes_of(buf), buf.size());
    buf.clear();
}

bool DirState::setup(const std::uint8_t master[32], std::uint8_t channel_byte, std::uint8_t role_byte) {
    reset();
    channel = channel_byte;
    role = role_byte;
    epoch_len = v4_epoch_frames;
    const std::uint8_t tail[2] = {channel_byte, role_byte};
    // The role is that of the side that seals. One end's sending key therefore equals the other
    // end's receiving key, while the two directions get different keys.
    const bool ok = hmac_parts(master, 32, {as_bytes(proto::label_dir_key), ByteSpan(tail, 2)}, key);
    if (!ok) wipe(key, sizeof key);
    ready = ok ? 1 : 0;
    return ok;
}

// Replaces the key by an HMAC made with it. The step can't be run backwards, so a later key does
// not reveal the earlier ones. On failure the old key stays.
bool DirState::ratchet(std::uint8_t k[32]) {
    Key32 next;
    if (!hmac_label(k, proto::label_ratchet, next.b)) return false;
    for (int i = 0; i < 32; ++i) k[i] = next.b[i];
    return true;
}

bool DirState::seal(std::string_view plain, std::uint64_t& out_n, std::string& out) {
    out.resize(plain.size() + tag_len);
    if (!seal_to(plain, out_n, bytes_of(out))) {
        out.clear();
        return false;
    }
    return true;
}

// Writes the cipher text and then the 16-byte tag to dst, which must have room for plain.size() +
// 16 bytes.
bool DirState::seal_to(std::string_view plain, std::uint64_t& out_n, std::uint8_t* dst) {
    if (!ready || epoch_len == 0 || plain.size() > max_cipher) return false;
    const std::uint64_t n = last + 1;
    if (n >= v4_counter_limit) return false;
    const std::uint64_t want = epoch_of(n, epoch_len);
    // Catches up to the epoch of frame n. The cipher object belongs to the old key, so it is
    // dropped and rebuilt below; within an epoch it is reused.
    while (epoch < want) {
        if (!ratchet(key)) return false;
        ++epoch;
        key_obj.reset();
    }
    if (!key_obj.valid() && !gcm_key(key_obj, key)) return false;
    std::uint8_t nonce[12];
    std::uint8_t ad[16];
    v4_nonce(nonce, role, channel, n);
    v4_ad(ad, channel, n);
    if (!key_obj.encrypt(nonce, ByteSpan(ad, 16), reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                         dst, dst + plain.size()))
        return false;
    last = n;
    out_n = n;
    return true;
}

bool DirState::open(std::uint64_t n, std::string_view sealed, std::string& out) {
    // Decrypts a copy, because open_in_place overwrites its input and sealed is read-only.
    std::string data(sealed);
    if (data.size() < tag_len || !open_in_place(n, bytes_of(data), data.size())) {
        out.clear();
        return false;
    }
    data.resize(data.size() - tag_len);
    out = std::move(data);
    return true;
}

bool DirState::open_in_place(std::uint64_t n, std::uint8_t* data, std::size_t len) {
    if (!ready || epoch_len == 0 || len < tag_len) return false;
    const std::size_t ct_len = len - tag_len;
    if (ct_len > max_cipher || n < 1 || n >= v4_counter_limit) return false;
    if (n != last + 1) return false;  // replayed, dropped and reordered frames all fail
    const std::uint64_t frame_epoch = epoch_of(n, epoch_len);
    // A new epoch's key is worked out in these locals first. If the stored key moved on before the
    // tag was checked, one forged frame could put this side out of step with the peer.
    Key32 next_key;
    qvplat::GcmKey next_obj;
    const qvplat::GcmKey* use = nullptr;
    if (frame_epoch == epoch) {
        if (!key_obj.valid() && !gcm_key(key_obj, key)) return false;
        // Frames arrive strictly in order, so the normal step is a single epoch; the bound limits
        // how much key work a frame can cause.
        use = &key_obj;
    } else if (frame_epoch > epoch && frame_epoch - epoch <= 2) {
        for (int i = 0; i < 32; ++i) next_key.b[i] = key[i];
        for (std::uint64_t i = epoch; i < frame_epoch; ++i)
            if (!ratchet(next_key.b)) return false;
        if (!gcm_key(next_obj, next_key.b)) return false;
        use = &next_obj;
    } else {
        return false;
    }
    std::uint8_t nonce[12];
    std::uint8_t ad[16];
    v4_nonce(nonce, role, channel, n);
    v4_ad(ad, channel, n);
    if (!use->decrypt(nonce, ByteSpan(ad, 16), data, ct_len, data, data + ct_len)) return false;
    // The frame is genuine, so the new key, its epoch and the ready cipher object are taken over
    // together; they must stay in step.
    if (use == &next_obj) {
        for (int i = 0; i < 32; ++i) key[i] = next_key.b[i];
        epoch = frame_epoch;
        key_obj = std::move(next_obj);
    }
    last = n;
    return true;
}

// --- Sess ----------------------------------------------------------------------------

Sess::Sess() : own_role(proto::role_sender), peer_role(proto::role_receiver) {}

void Sess::wipe() {
    // The qualified name is needed because the member function hides the free one. The two roles
    // are left as they are.
    qvlink::wipe(key, sizeof key);
    send_counter = 0;
    recv_counter = 0;
    v3 = 0;
    v4 = 0;
    send_dir.reset();
    recv_dir.reset();
}

bool Sess::derive_v4(const std::uint8_t status_key[32], const std::uint8_t shared[32], const std::uint8_t nr[16],
                     const std::uint8_t ns[16], const std::uint8_t er[64], const std::uint8_t es[64],
                     std::uint8_t own_role_byte, std::uint8_t peer_role_byte) {
    Key32 master;
    // The parts are joined in this order with fixed lengths, 14 + 32 + 16 + 16 + 64 + 64 = 206
    // bytes, so different inputs can't run together into the same text. Both ends must use the
    // same order.
    bool ok = hmac_parts(status_key, 32,
                         {as_bytes(proto::label_v4_master), ByteSpan(shared, 32), ByteSpan(nr, 16), ByteSpan(ns, 16),
                          ByteSpan(er, 64), ByteSpan(es, 64)},
                         master.b) &&
              hmac_label(master.b, proto::label_v4_session, key) &&
              send_dir.setup(master.b, proto::channel_control, own_role_byte) &&
              recv_dir.setup(master.b, proto::channel_control, peer_role_byte);
    // One of the steps may have filled a key already; wiping everything leaves no half-made
    // session. On success the version flags are not touched here.
    if (!ok) wipe();
    return ok;
}

// --- lines -----------------------------------------------------------------------------

bool seal_into(Sess& s, std::string_view plain, std::string& line) {
    bool ok = false;
    if (s.v4 || s.v3) {
        // The size is tested before sealing, so a message that is too long uses up no number. For
        // 100 bytes: 118 / 3 = 39, times 4 is 156, plus 64 gives 220 to compare with max_line.
        ok = sealable_object(plain) && (plain.size() + tag_len + 2) / 3 * 4 + sealed_frame_max <= max_line &&
             (s.v4 ? seal_v4(s, plain, line) : seal_v3(s, plain, line));
    } else {
        line = seal_v2(s, plain);
        ok = !line.empty();
    }
    // Removes a partly built line or the caller's earlier text, so a failed call can't lead to a
    // stale line being sent.
    if (!ok) line.clear();
    return ok;
}

std::string seal(Sess& s, std::string_view plain) {
    std::string line;
    // The result is not passed on: an empty string is the sign of failure.
    seal_into(s, plain, line);
    return line;
}

std::string_view frame_err_text(FrameErr e) {
    switch (e) {
        case FrameErr::ok: return "ok";
        case FrameErr::malformed: return "malformed frame";
        case FrameErr::out_of_order: return "frame out of order";
        case FrameErr::forged: return "frame failed its check";
        case FrameErr::not_object: return "frame holds no JSON object";
        case FrameErr::no_key: return "the frame's key could not be made";
    }
    return "unknown frame error";
}

FrameErr open_frame(Sess& s, std::string_view line, std::string& out) {
    // Must test the flags in the same order as seal_into, or a session with both flags set would
    // seal one format and expect another.
    if (s.v4) return open_v4(s, line, out);
    if (s.v3) return open_v3(s, line, out);
    return open_v2(s, line, out);
}

bool frame_opened(FrameErr e, std::string_view where) {
    if (e == FrameErr::ok) return true;
    const std::string_view why = frame_err_text(e);
    // A string_view need not end in a zero byte, so both texts are printed with explicit lengths.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(where.size()), where.data(), static_cast<int>(why.size()),
                 why.data());
    std::fflush(stderr);
    return false;
}

}  // namespace qvlink
