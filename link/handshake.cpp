/*
 * Runs the connecting side's login on the control link and computes the MACs and keys it needs.
 * open_session reads the hello, lets the policy pick a version from the offer, sends its own MAC
 * over both nonces and checks the peer's MAC before it derives a session key. Version 4 adds an
 * ephemeral key exchange: its public keys enter the MACs and its shared secret goes into the
 * session key derivation. Failures leave through one exit that wipes the session and closes the
 * socket, while the outcome keeps the reason.
 */
#include "link/handshake.h"

#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "link/crypto.h"
#include "link/policy.h"
#include "link/protocol_constants.h"

namespace qvlink {

namespace {

// The answer to auth2 is an upgrade demand with a valid MAC.
bool is_upgrade_demand(std::string_view line, const std::uint8_t auth_key[32], const std::uint8_t nr[16],
                       const std::uint8_t ns[16]) {
    if (qv::json_field_str(line, "t") != "upgrade" || qv::json_field_int(line, "min") != 4) return false;
    std::uint8_t got[32];
    std::uint8_t want[32];
    if (!hex_member(line, "mac", got, 32)) return false;
    // The MAC covers both nonces of this handshake, so a demand recorded from an earlier one
    // doesn't match.
    if (!upgrade_mac(auth_key, nr, ns, want)) return false;
    return ct_equal(got, want, 32);
}

}  // namespace

V4Offer hello_v4_offer(const qv::SmallJson& hello) {
    V4Offer offer;
    // A hello that didn't parse counts as offered but not valid, so the version choice sees a
    // broken offer and not a peer without version 4.
    if (!hello.ok) {
        offer.offered = true;
        return offer;
    }
    const qv::FlatMember* v4 = hello.find("v4");
    const qv::FlatMember* er = hello.find("er");
    offer.offered = v4 != nullptr || er != nullptr;
    // The 128 digits decode to the 64 bytes of X and Y. If a condition fails, er is zeroed so that
    // no partly decoded key stays behind.
    if (v4 != nullptr && !v4->is_string && v4->num == 1 && er != nullptr && er->is_string && er->str.size() == 128 &&
        hex_decode(er->str, offer.er, 64))
        offer.valid = true;
    else
        wipe(offer.er, sizeof offer.er);
    return offer;
}

bool read_hello(std::string_view line, Hello& out) {
    if (qv::json_field_str(line, "t") != "hello" || qv::json_field_int(line, "v") != 2 ||
        !hex_member(line, "nr", out.nr, 16))
        return false;
    out.v3 = qv::json_field_int(line, "v3");
    // A broken version 4 offer doesn't make the hello unreadable; it is only recorded here, and
    // open_session passes it to the version choice.
    out.offer = hello_v4_offer(qv::small_json_parse(line));
    return true;
}

bool auth_mac(int version, std::uint8_t role, const std::uint8_t auth_key[32], const std::uint8_t nr[16],
              const std::uint8_t ns[16], const std::uint8_t er[64], const std::uint8_t es[64], std::uint8_t out[32]) {
    const ByteSpan r(&role, 1);
    const ByteSpan n_r(nr, 16);
    const ByteSpan n_s(ns, 16);
    // Version 2 covers 1 + 16 + 16 = 33 bytes, version 3 appends its label, and version 4 puts
    // both 64-byte public keys before its own label. Both ends must use the same version, order
    // and keys to get equal MACs.
    switch (version) {
    case 2: return hmac_parts(auth_key, 32, {r, n_r, n_s}, out);
    case 3: return hmac_parts(auth_key, 32, {r, n_r, n_s, as_bytes(proto::label_mac_v3)}, out);
    case 4:
        if (er == nullptr || es == nullptr) return false;
        return hmac_parts(auth_key, 32, {r, n_r, n_s, ByteSpan(er, 64), ByteSpan(es, 64), as_bytes(proto::label_mac_v4)},
                          out);
    default: return false;
    }
}

bool upgrade_mac(const std::uint8_t auth_key[32], const std::uint8_t nr[16], const std::uint8_t ns[16],
                 std::uint8_t out[32]) {
    const std::uint8_t tag = proto::upgrade_tag;
    return hmac_parts(auth_key, 32, {ByteSpan(&tag, 1), ByteSpan(nr, 16), ByteSpan(ns, 16), as_bytes(proto::label_upgrade)},
                      out);
}

bool session_key_v23(const std::uint8_t status_key[32], const std::uint8_t nr[16], const std::uint8_t ns[16],
                     std::uint8_t out[32]) {
    return hmac_parts(status_key, 32, {ByteSpan(nr, 16), ByteSpan(ns, 16)}, out);
}

std::string auth2_line(int version, std::string_view kid, const std::uint8_t ns[16], const std::uint8_t mac[32],
                       const std::uint8_t es[64]) {
    // The kid is inserted without escaping, so it must not contain a quote or a backslash; the
    // other values are hex.
    std::string line = "{\"t\":\"auth2\",\"kid\":\"";
    line.append(kid).append("\",\"ns\":\"").append(qv::hex_lower(ns, 16));
    line.append("\",\"mac\":\"").append(qv::hex_lower(mac, 32)).append("\"");
    if (version >= 3) line.append(",\"v3\":1");
    if (version == 4) line.append(",\"v4\":1,\"es\":\"").append(qv::hex_lower(es, 64)).append("\"");
    line.append("}");
    return line;
}

bool open_session(const Pairing& pairing, Conn& conn, Sess& sess, int* outcome_out) {
    int dummy = 0;
    int& result = outcome_out != nullptr ? *outcome_out : dummy;
    // This stands for each failure below that sets no more precise outcome.
    result = outcome::failed;
    sess.wipe();

    // Every failure leaves the connection closed, whatever it held before.
    auto fail = [&]() {
        sess.wipe();
        close_socket(conn.sock);
        return false;
    };
    if (!pairing.paired || pairing.expiry != 0) return fail();  // cloud pairings cannot open sessions
    if (!conn.connect(pairing.host, pairing.control_port, handshake_connect_ms)) return fail();

    std::string hello;
    if (!conn.recv_line(hello, handshake_reply_ms)) return fail();
    Hello h;
    if (!read_hello(hello, h)) return fail();
    const std::uint8_t* nr = h.nr;
    const std::int64_t hello_v3 = h.v3;
    V4Offer& offer = h.offer;
    const int version = choose_link_version(pairing.kid, hello_v3, offer.offered, offer.valid, conn.peer_addr);
    // A value below 2 isn't a version but the reason for stopping, and it goes to the caller
    // unchanged.
    if (version < 2) {
        result = version;
        return fail();
    }

    SecretBytes<32> shared;
    std::uint8_t es[64] = {};
    if (version == 4) {
        // The private key exists only inside this block. The public half is copied to es first,
        // because destroying the pair wipes it too.
        EcdhPair pair;
        const bool ok = ecdh_keypair_create(pair) && ecdh_agree(pair, offer.er, shared.b);
        if (ok)
            for (int i = 0; i < 64; ++i) es[i] = pair.pub[i];
        ecdh_keypair_destroy(pair);
        if (!ok) {
            result = outcome::bad_v4_offer;
            return fail();
        }
    }

    LinkKeys keys;
    std::uint8_t ns[16] = {};
    SecretBytes<32> mac;
    std::string last = hello;  // the last line received, for the upgrade check
    bool ok = derive_link_keys(pairing.secret.data(), keys) && random_bytes(ns, sizeof ns) &&
              auth_mac(version, proto::role_sender, keys.auth, nr, ns, offer.er, es, mac.b) && pairing.valid();
    if (ok) ok = conn.send_line(auth2_line(version, std::string_view(keys.kid, 16), ns, mac.b, es));
    std::string answer;
    if (ok) {
        ok = conn.recv_line(answer, handshake_reply_ms);
        if (ok) last = answer;
    }
    if (ok) {
        SecretBytes<32> got;
        // The flags must match the chosen version exactly: version 4 needs v3 and v4 both 1,
        // version 3 only v3, version 2 neither. The expected MAC then overwrites our own in mac,
        // this time with the receiver's role byte.
        ok = qv::json_field_str(answer, "t") == "auth2.ok" &&
             (qv::json_field_int(answer, "v3") == 1) == (version >= 3) &&
             (qv::json_field_int(answer, "v4") == 1) == (version == 4) && hex_member(answer, "mac", got.b, 32) &&
             auth_mac(version, proto::role_receiver, keys.auth, nr, ns, offer.er, es, mac.b) &&
             ct_equal(got.b, mac.b, 32);
    }
    if (ok) {
        if (version == 4)
            ok = sess.derive_v4(keys.status, shared.b, nr, ns, offer.er, es, proto::role_sender, proto::role_receiver);
        else
            ok = session_key_v23(keys.status, nr, ns, sess.key);
    }
    if (!ok) {
        // If no answer came, last still holds the hello, whose type fails this check, and the
        // outcome stays as it was.
        if (is_upgrade_demand(last, keys.auth, nr, ns)) result = outcome::upgrade_demanded;
        return fail();
    }

    keys.wipe();
    wipe(shared.b, sizeof shared.b);
    if (!pairing.valid()) return fail();
    // The counters start again at zero together with the newly derived key.
    sess.send_counter = 0;
    sess.recv_counter = 0;
    sess.own_role = proto::role_sender;
    sess.peer_role = proto::role_receiver;
    sess.v3 = version >= 3 ? 1 : 0;
    sess.v4 = version == 4 ? 1 : 0;
    // The policy can still turn down a session that has authenticated; a nonzero marker becomes
    // the outcome and the connection is closed.
    const int marker = after_auth_markers(pairing.kid, version, hello_v3);
    if (marker != 0) {
        result = marker;
        return fail();
    }
    result = version;
    return true;
}

}  // namespace qvlink
