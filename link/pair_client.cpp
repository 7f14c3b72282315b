/*
 * Pairs this PC with a streaming PC by means of a six-character code shown there. The two sides
 * swap ephemeral public keys and derive working keys from them, then check the code one digit at a
 * time with commitments and proofs, so that a wrong code stops at its first bad digit. Closing
 * MACs cover the names and the media port, and the link key becomes the stored secret. Wrong codes
 * go into a process-wide list that blocks new attempts once it is full. The outer operation puts
 * the pair file's checks before this and saving after it.
 */
#include "link/pair_client.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/bytes/hex.h"
#include "common/ids.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/files/lock_file.h"
#include "common/text/text.h"
#include "link/conn.h"
#include "link/crypto.h"
#include "link/pair_file.h"
#include "link/protocol_constants.h"
#include "platform/system/clock.h"
#include "platform/net/sockets.h"

namespace qvlink {
namespace {

// --- failed attempts --------------------------------------------------------------------
// Start times of attempts that ended on a wrong digit. Kept in memory for the
// life of the process, never saved.
std::mutex failures_mu;
std::vector<std::uint64_t> failures;
// Null means the system tick count; set_pair_clock can put another time source in its place.
std::atomic<std::uint64_t (*)()> pair_clock{nullptr};

std::uint64_t now_ms() {
    auto fn = pair_clock.load();
    return fn ? fn() : qvplat::tick_count_ms();
}

// Drops entries older than the window; true when the limit is still reached.
bool too_many_failures(std::uint64_t now) {
    std::lock_guard lock(failures_mu);
    // The now >= t test guards the unsigned subtraction. With an entry later than now, as after a
    // change of clock, the difference would wrap to a huge number and the entry would be dropped;
    // this way it is kept.
    std::erase_if(failures, [now](std::uint64_t t) { return now >= t && now - t > pair_failure_window_ms; });
    return failures.size() >= pair_failure_limit;
}

void add_failure(std::uint64_t start) {
    std::lock_guard lock(failures_mu);
    failures.push_back(start);
}

// --- texts ---------------------------------------------------------------------------------
constexpr const char* txt_interference =
    "If the code was right, something on this network is interfering. Try again in 10 minutes, on a network you "
    "trust.";
constexpr const char* txt_digits = "Type all 6 digits";
constexpr const char* txt_cloud = "This cloud link is invalid or expired.";
constexpr const char* txt_range =
    "Quorvane can't connect to that address. Type the address your streaming PC shows in its Quorvane panel.";
constexpr const char* txt_refused =
    "Found that PC, but Quorvane isn't answering there. Open OBS and the Quorvane dock on your streaming PC.";
constexpr const char* txt_no_hello = "The streaming PC didn't answer";
constexpr const char* txt_old_peer = "Your streaming PC needs the new Quorvane. Update it, then pair again.";
constexpr const char* txt_lan_v3 = "Update Quorvane on the streaming PC to pair over your home network.";
constexpr const char* txt_nocode = "The streaming PC isn't showing a code right now. Open pairing there first.";
constexpr const char* txt_crypto = "Crypto unavailable";
constexpr const char* txt_silent = "The streaming PC stopped answering";
constexpr const char* txt_busy = "Another PC is pairing with the streaming PC right now. Try again in a moment.";
constexpr const char* txt_kex = "Pairing failed (key exchange)";
constexpr const char* txt_expired = "The streaming PC closed pairing. Open it there again.";
constexpr const char* txt_failed = "Pairing failed";
constexpr const char* txt_wrong_code = "That code doesn't match. Your streaming PC is showing a new one.";
constexpr const char* txt_bad_fin = "The streaming PC's answer didn't check out";

std::string txt_name(const std::string& host) {
    return "Your network doesn't know \"" + host +
           "\". Type the address your streaming PC shows in its Quorvane panel instead.";
}

std::string txt_timeout(const std::string& host) {
    return "Can't reach " + host +
           ". Same home network? Check the streaming PC is on and OBS is open, and that both PCs are on the same "
           "Wi-Fi or router (not a guest network). Using Tailscale? Check it's on, on both PCs.";
}

// Everything secret of one attempt, wiped on every way out.
struct Attempt {
    EcdhPair ecdh;
    std::uint8_t peer_pub[64] = {};
    std::uint8_t shared[32] = {};
    PairKeys keys;
    // nonces[0] belongs to digit 1 and nonces[5] to digit 6; each stays here until its commitment
    // is opened.
    std::uint8_t nonces[6][16] = {};
    Conn conn;

    Attempt() = default;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() {
        close_socket(conn.sock);
        ecdh_keypair_destroy(ecdh);
        wipe(shared, sizeof shared);
        wipe(nonces, sizeof nonces);
        keys.wipe();
    }
};

// Opens the commitment to digit i by revealing its nonce. The rest is raw JSON that must start
// with a comma: the next commitment in rounds 1 to 5, the name and fin in round 6.
std::string p2o_line(int i, const std::uint8_t nonce[16], std::string_view rest) {
    return "{\"t\":\"p2.o\",\"i\":" + std::to_string(i) + ",\"n\":\"" + qv::hex_lower(nonce, 16) + "\"" +
           std::string(rest) + "}";
}

}  // namespace

bool read_p2_pub(const std::string& line, std::uint8_t pub[64]) {
    return qv::json_field_str(line, "t") == "p2.pub" && hex_member(line, "pub", pub, 64);
}

// The index must equal the caller's current round, so a proof from another round is refused.
bool read_p2_r(const std::string& line, int r, std::uint8_t proof[32]) {
    return qv::json_field_str(line, "t") == "p2.r" && qv::json_field_int(line, "i") == r &&
           hex_member(line, "p", proof, 32);
}

// There are two kinds of false: with bad_values unset the line is some other message, with it set
// a p2.done has a bad port or fin. The name comes back already cleaned, so the later MAC check
// covers the cleaned name and not the raw one.
bool read_p2_done(const std::string& line, std::string& name, int& media_port, std::uint8_t fin[32],
                  bool& bad_values) {
    bad_values = false;
    if (qv::json_field_str(line, "t") != "p2.done") return false;
    name = clean_peer_name(qv::json_field_str(line, "name"));
    const std::int64_t port = qv::json_field_int(line, "media_port");
    // The range is tested on the 64-bit number, before the cast; cast first, 4294967297 could pass
    // as port 1.
    if (port < 1 || port > 65535 || !hex_member(line, "fin", fin, 32)) {
        bad_values = true;
        return false;
    }
    media_port = static_cast<int>(port);
    return true;
}

void PairKeys::wipe() {
    qvlink::wipe(commit, sizeof commit);
    qvlink::wipe(confirm, sizeof confirm);
    qvlink::wipe(link, sizeof link);
}

// Hashes the label and both public keys into t, uses t as the HMAC key over the shared secret to
// get prk, and draws three separate keys from prk by label. The sender's key must come first on
// both ends. If the two sides saw different public keys, their results differ and the digit proofs
// fail.
bool pair_key_schedule(const std::uint8_t sender_pub[64], const std::uint8_t receiver_pub[64],
                       const std::uint8_t shared[32], PairKeys& out) {
    std::uint8_t t[32], prk[32];
    bool ok = hmac_parts(nullptr, 0, {as_bytes(proto::label_pair_transcript), ByteSpan(sender_pub, 64),
                                      ByteSpan(receiver_pub, 64)}, t) &&
              hmac_parts(t, sizeof t, {ByteSpan(shared, 32)}, prk) &&
              hmac_label(prk, proto::label_pair_commit, out.commit) &&
              hmac_label(prk, proto::label_pair_confirm, out.confirm) &&
              hmac_label(prk, proto::label_pair_link, out.link);
    wipe(t, sizeof t);
    wipe(prk, sizeof prk);
    // A late step may fail after earlier keys were filled in, so none of them is left for use.
    if (!ok) out.wipe();
    return ok;
}

// The digit enters as its character, so '7' is the byte 0x37, and i counts from 1. The peer holds
// the same commit key, so without the random nonce it could find the digit by trying all ten.
bool digit_commit(const PairKeys& k, int i, char digit, const std::uint8_t nonce[16], std::uint8_t out[32]) {
    const std::uint8_t head[3] = {proto::role_sender, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(digit)};
    return hmac_parts(k.commit, 32, {ByteSpan(head, 3), ByteSpan(nonce, 16)}, out);
}

// The peer sends this value and this side computes it again to compare. Its role byte differs from
// the one in digit_commit, which keeps the two kinds of message apart.
bool digit_proof(const PairKeys& k, int i, char digit, std::uint8_t out[32]) {
    const std::uint8_t head[3] = {proto::role_receiver, static_cast<std::uint8_t>(i),
                                  static_cast<std::uint8_t>(digit)};
    return hmac_parts(k.commit, 32, {ByteSpan(head, 3)}, out);
}

bool sender_fin(const PairKeys& k, std::string_view name, std::uint8_t out[32]) {
    // The length must fit the single byte placed before the name.
    if (name.size() > 255) return false;
    const std::uint8_t len = static_cast<std::uint8_t>(name.size());
    return hmac_parts(k.confirm, 32, {as_bytes(proto::label_fin_sender), ByteSpan(&len, 1), as_bytes(name)}, out);
}

bool receiver_fin(const PairKeys& k, std::string_view name, int media_port, std::uint8_t out[32]) {
    if (name.size() > 255) return false;
    const std::uint8_t len = static_cast<std::uint8_t>(name.size());
    // The port goes in high byte first: 50000 is 0xC350 and gives 0xC3, 0x50. The length byte
    // before the name fixes where the name ends and the port begins.
    const std::uint8_t port[2] = {static_cast<std::uint8_t>((media_port >> 8) & 0xff),
                                  static_cast<std::uint8_t>(media_port & 0xff)};
    return hmac_parts(k.confirm, 32,
                      {as_bytes(proto::label_fin_receiver), ByteSpan(&len, 1), as_bytes(name), ByteSpan(port, 2)},
                      out);
}

// Drops control characters, quotes and backslashes, then cuts at the byte limit, which may split a
// UTF-8 character. The fin MACs cover exactly these bytes, so a change here must be matched by the
// other end. A name with nothing left becomes "PC".
std::string clean_peer_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x1f || c == '"' || c == '\\') continue;
        out += c;
    }
    if (out.size() > peer_name_max) out.resize(peer_name_max);
    if (out.empty()) out = "PC";
    return out;
}

// Removes a character that the byte cut split at the end. The result is for keeping and showing;
// receiver_fin needs the uncut form from clean_peer_name.
std::string shown_peer_name(std::string_view name) {
    std::string out = qv::utf8_prefix(clean_peer_name(name), peer_name_max);
    if (out.empty()) out = "PC";
    return out;
}

void set_pair_clock(std::uint64_t (*fn)()) { pair_clock.store(fn); }

void pair_failures_clear() {
    std::lock_guard lock(failures_mu);
    failures.clear();
}

std::size_t pair_failures_count() {
    std::lock_guard lock(failures_mu);
    return failures.size();
}

// Returns an empty string on success and otherwise the text for the user. The out pairing is
// written only on success. reason gets a short word for some failures and stays empty for the
// rest.
std::string pair_with_code(const std::string& host, int port, const std::string& code, Pairing& out,
                           std::int64_t expiry, std::string* reason) {
    std::string dummy;
    std::string& why = reason ? *reason : dummy;
    why.clear();
    const std::uint64_t start = now_ms();
    // The limit, the code length and the expiry are tested before any network traffic, and a
    // rejection here adds no entry to the failure list.
    if (too_many_failures(start)) return txt_interference;
    if (code.size() != 6) return txt_digits;
    if (expiry != 0) return txt_cloud;

    std::vector<std::uint32_t> addrs;
    if (!qvplat::resolve_ipv4(host, port, addrs) || addrs.empty()) {
        why = "name";
        return txt_name(host);
    }
    if (!is_link_address(addrs.front())) {
        why = "range";
        return txt_range;
    }
    // Connects by the checked number and not by the name, so a second lookup can't lead to a
    // different address. Only the first resolved address is tried, and this text is also what the
    // pairing stores as its host.
    const std::string address = qvplat::ipv4_text(addrs.front());

    Attempt a;
    if (!a.conn.connect(address, port, pair_connect_ms)) {
        if (a.conn.refused) {
            why = "refused";
            return txt_refused;
        }
        why = "timeout";
        return txt_timeout(host);
    }

    std::string line;
    if (!a.conn.recv_line(line, pair_hello_ms) || qv::json_field_str(line, "t") != "hello") return txt_no_hello;
    if (qv::json_field_int(line, "v") != 2) return txt_old_peer;
    if (is_private_address(a.conn.peer_addr) && qv::json_field_int(line, "v3") != 1) return txt_lan_v3;
    if (qv::json_field_int(line, "pairing") != 1) {
        why = "nocode";
        return txt_nocode;
    }

    if (!ecdh_keypair_create(a.ecdh)) return txt_crypto;
    a.conn.send_line("{\"t\":\"p2.start\",\"v\":2,\"pub\":\"" + qv::hex_lower(a.ecdh.pub, 64) + "\"}");

    bool got = a.conn.recv_line(line, pair_reply_ms);
    bool agreed = false;
    std::string type = got ? qv::json_field_str(line, "t") : std::string();
    if (got && read_p2_pub(line, a.peer_pub)) agreed = ecdh_agree(a.ecdh, a.peer_pub, a.shared);
    // The key schedule still needs our public key, but destroying the pair wipes it, hence the
    // copy. The private key is gone before the reply is judged, whichever way that turns out.
    std::uint8_t own_pub[64];
    std::memcpy(own_pub, a.ecdh.pub, sizeof own_pub);
    ecdh_keypair_destroy(a.ecdh);
    if (!got) return txt_silent;
    if (type == "p2.busy") return txt_busy;
    if (type == "p2.closed") {
        why = "nocode";
        return txt_nocode;
    }
    // Covers a malformed p2.pub, an unexpected message type and a peer key that the agreement
    // refused.
    if (!agreed) return txt_kex;

    bool scheduled = pair_key_schedule(own_pub, a.peer_pub, a.shared, a.keys);
    wipe(a.shared, sizeof a.shared);
    if (!scheduled) return txt_kex;

    std::uint8_t mac[32];
    // Messages count digits from 1 while code and nonces count from 0, so digit 1 is code[0] with
    // nonces[0].
    if (!random_bytes(a.nonces[0], 16) || !digit_commit(a.keys, 1, code[0], a.nonces[0], mac)) return txt_failed;
    a.conn.send_line("{\"t\":\"p2.c\",\"i\":1,\"c\":\"" + qv::hex_lower(mac, 32) + "\"}");

    const std::string my_name = clean_peer_name(qv::computer_name());
    // Each round checks the peer's proof before it reveals our nonce for the same digit. In round
    // 3, for example, it checks the proof for code[2], then reveals nonces[2] and commits to
    // code[3] as digit 4 with nonces[3]. Round 6 has no next digit and sends our name and fin
    // instead.
    for (int r = 1; r <= 6; ++r) {
        if (!a.conn.recv_line(line, pair_reply_ms)) return txt_silent;
        type = qv::json_field_str(line, "t");
        if (type == "p2.closed") {
            why = "expired";
            return txt_expired;
        }
        std::uint8_t proof[32];
        if (!read_p2_r(line, r, proof)) return txt_failed;
        if (!digit_proof(a.keys, r, code[r - 1], mac)) return txt_failed;
        if (!ct_equal(proof, mac, 32)) {
            // Only a proof that doesn't match counts toward the limit; time-outs, closed pairing
            // and malformed lines don't. The connection ends here without revealing the nonce of
            // this digit.
            add_failure(start);
            close_socket(a.conn.sock);
            why = "code";
            return txt_wrong_code;
        }
        if (r < 6) {
            if (!random_bytes(a.nonces[r], 16) || !digit_commit(a.keys, r + 1, code[r], a.nonces[r], mac)) {
                return txt_failed;
            }
            a.conn.send_line(p2o_line(r, a.nonces[r - 1], ",\"c\":\"" + qv::hex_lower(mac, 32) + "\""));
        } else {
            if (!sender_fin(a.keys, my_name, mac)) return txt_failed;
            a.conn.send_line(p2o_line(6, a.nonces[5],
                                      ",\"name\":\"" + qv::json_escape_drop_ctl(my_name) + "\",\"fin\":\"" +
                                          qv::hex_lower(mac, 32) + "\""));
        }
    }
    wipe(a.nonces, sizeof a.nonces);

    if (!a.conn.recv_line(line, pair_reply_ms)) return txt_failed;
    std::string peer_name;
    int media_port = 0;
    std::uint8_t fin[32];
    bool bad_values = false;
    if (!read_p2_done(line, peer_name, media_port, fin, bad_values)) return bad_values ? txt_bad_fin : txt_failed;
    // The MAC is computed again from the name and port just received, so a change to either on the
    // way shows up as a mismatch.
    if (!receiver_fin(a.keys, peer_name, media_port, mac) || !ct_equal(fin, mac, 32)) return txt_bad_fin;

    Pairing p;
    p.label = host;
    p.host = address;
    // The confirmation covered the name cut to its byte limit; what is kept
    // and shown is cut back to a whole character.
    p.name = shown_peer_name(peer_name);
    p.control_port = port;
    p.media_port = media_port;
    // The link key outlives the attempt as the pairing's secret; the other keys are wiped with it.
    // The kid is derived from that secret, and an empty kid makes the pairing fail.
    std::memcpy(p.secret.data(), a.keys.link, 32);
    p.kid = kid_of_secret(p.secret.data());
    p.expiry = 0;
    p.paired = !p.kid.empty();
    if (!p.paired) return txt_failed;
    out = std::move(p);
    return {};
}

// Each step runs only if the one before returned an empty message. The lock object lives until the
// return, so it spans both the pairing exchange and the save.
std::string run_pairing_operation(const std::string& host, int port, const std::string& code, std::string* peer_name,
                                  std::string* reason) {
    if (reason) reason->clear();
    PairFile file;
    std::string msg = read_pair_file(file);
    if (!msg.empty()) return msg;
    qv::LockFile op = qv::open_pair_op_lock();
    msg = check_pair_start(op, file);
    if (!msg.empty()) return msg;
    Pairing fresh;
    msg = pair_with_code(host, port, code, fresh, 0, reason);
    if (msg.empty()) msg = save_pairing(fresh, file);
    if (msg.empty() && peer_name) *peer_name = fresh.name;
    // The secret is wiped whether or not pairing and saving worked; the peer's name has been
    // copied out by then.
    fresh.wipe_secret();
    file.wipe();
    return msg;
}

}  // namespace qvlink
