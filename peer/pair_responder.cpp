/*
 * Answers one side of a pairing dialogue in which both ends show, digit by digit, that they know
 * the same six-digit code. serve() runs a whole attempt: key agreement, six rounds of proof and
 * opening, then a final confirmation that carries the media port. The code, knobs, statistics and
 * the active flag are shared under mu_, and serve() works on copies taken at its start. Once an
 * attempt is active, each way out of it goes through finish(), which records the result and frees
 * the slot for the next one.
 */
#include "peer/pair_responder.h"

#include <cstring>

#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "link/conn.h"
#include "link/crypto.h"
#include "link/pair_client.h"
#include "link/pairing.h"

namespace qvpeer {
namespace {

using qvlink::hex_member;

std::string random_code() {
    std::string code;
    while (code.size() < 6) {
        std::uint8_t b = 0;
        if (!qvlink::random_bytes(&b, 1)) continue;
        // 250 is the largest multiple of 10 that a byte can hold; keeping 250 to 255 would make
        // the digits 0 to 5 more likely than the rest.
        if (b >= 250) continue;  // keeps the digits uniform
        code += static_cast<char>('0' + b % 10);
    }
    return code;
}

bool six_digits(const std::string& s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

PairResponder::PairResponder() { code_ = random_code(); }

std::string PairResponder::code() const {
    std::lock_guard lock(mu_);
    return code_;
}

bool PairResponder::set_code(const std::string& code) {
    if (!six_digits(code)) return false;
    std::function<void(const std::string&)> cb;
    {
        std::lock_guard lock(mu_);
        code_ = code;
        cb = on_code_;
    }
    // Called after the lock is released, so the callback may use this object's own methods, such
    // as code(), without blocking on mu_.
    if (cb) cb(code);
    return true;
}

void PairResponder::set_knobs(PairKnobs k) {
    std::lock_guard lock(mu_);
    knobs_ = std::move(k);
}

PairKnobs PairResponder::knobs() const {
    std::lock_guard lock(mu_);
    return knobs_;
}

void PairResponder::set_identity(const std::string& name, int media_port) {
    std::lock_guard lock(mu_);
    name_ = name;
    media_port_ = media_port;
}

void PairResponder::on_code(std::function<void(const std::string&)> f) {
    std::string now;
    {
        std::lock_guard lock(mu_);
        on_code_ = f;
        now = code_;
    }
    // The new listener gets the current code at once and need not wait for the next change.
    if (f) f(now);
}

void PairResponder::on_attempt(std::function<void(const PairStats&)> f) {
    std::lock_guard lock(mu_);
    on_attempt_ = std::move(f);
}

PairStats PairResponder::stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

// The caller must hold mu_. A fresh draw can repeat the old code, hence the loop until it differs.
void PairResponder::rotate_code_locked() {
    std::string fresh;
    do {
        fresh = random_code();
    } while (fresh == code_);
    code_ = fresh;
}

// Ends an active attempt. Only a failed one replaces the code; other results leave it as it was.
// Both callbacks are copied under the lock and run outside it, the attempt first and then the new
// code.
void PairResponder::finish(const std::string& result, bool failed) {
    std::function<void(const std::string&)> code_cb;
    std::function<void(const PairStats&)> attempt_cb;
    std::string code;
    PairStats stats;
    {
        std::lock_guard lock(mu_);
        active_ = false;
        stats_.last_result = result;
        if (failed) {
            // A failed attempt burns the code: the next try needs the new one.
            rotate_code_locked();
            code_cb = on_code_;
            code = code_;
        }
        attempt_cb = on_attempt_;
        stats = stats_;
    }
    if (attempt_cb) attempt_cb(stats);
    if (code_cb) code_cb(code);
}

// Returns true only if the pairing completed and the confirmation was sent unaltered. A false from
// next() means no further line will come, and it ends the attempt at whatever step it has reached.
bool PairResponder::serve(qvlink::Conn& c, const std::string& start, const std::function<bool(std::string&)>& next,
                          const std::function<void(const std::uint8_t* secret)>& install) {
    std::uint8_t client_pub[64];
    if (qv::json_field_str(start, "t") != "p2.start" || qv::json_field_int(start, "v") != 2 ||
        !hex_member(start, "pub", client_pub, 64)) {
        // A malformed start is turned away before it counts as an attempt or touches the active
        // flag.
        std::lock_guard lock(mu_);
        stats_.last_result = "bad-start";
        return false;
    }

    PairKnobs k;
    std::string code, name;
    int media_port = 0;
    enum { go, closed, busy } answer = go;
    {
        std::lock_guard lock(mu_);
        ++stats_.attempts;
        stats_.opens_received = 0;
        stats_.proofs_sent = 0;
        k = knobs_;
        if (k.answer_closed) {
            answer = closed;
        } else if (k.busy || active_) {
            answer = busy;
        } else {
            active_ = true;
        }
        // The copy fixes the code for this attempt: a set_code() during the rounds changes only
        // later ones.
        code = code_;
        name = name_;
        media_port = media_port_;
        // These refusals do not go through finish(), which would clear the active flag of another
        // attempt still running.
        if (answer != go) stats_.last_result = answer == closed ? "closed" : "busy";
    }
    if (answer == closed) {
        c.send_line("{\"t\":\"p2.closed\"}");
        return false;
    }
    if (answer == busy) {
        c.send_line("{\"t\":\"p2.busy\"}");
        return false;
    }
    std::string line;
    if (k.silent_after_start) {
        // Reads and drops lines until the client gives up, never answering; the code is kept.
        while (next(line)) {
        }
        finish("silent", false);
        return false;
    }

    qvlink::EcdhPair pair;
    std::uint8_t shared[32];
    qvlink::PairKeys keys;
    const bool keyed = qvlink::ecdh_keypair_create(pair) && qvlink::ecdh_agree(pair, client_pub, shared) &&
                       qvlink::pair_key_schedule(client_pub, pair.pub, shared, keys);
    // Wiped whether or not the keys came out, since only the derived keys are needed from here on.
    qvlink::wipe(shared, sizeof shared);
    if (!keyed) {
        finish("bad-key", false);
        return false;
    }
    c.send_line("{\"t\":\"p2.pub\",\"pub\":\"" + qv::hex_lower(pair.pub, 64) + "\"}");
    qvlink::ecdh_keypair_destroy(pair);

    // The client commits to its first digit before it sees any proof from this side, so it cannot
    // choose that digit to fit the proof.
    std::uint8_t commit[32];
    if (!next(line) || qv::json_field_str(line, "t") != "p2.c" || qv::json_field_int(line, "i") != 1 ||
        !hex_member(line, "c", commit, 32)) {
        finish("abandoned", true);
        return false;
    }

    std::uint8_t mac[32];
    std::string client_name;
    // In round r this side proves its digit, then the client opens the commitment it made earlier.
    // The opening for round 1 also brings the commitment for round 2, and so on up to round 6,
    // which brings the client's name and final check value instead.
    for (int r = 1; r <= 6; ++r) {
        if (k.close_at == r) {
            c.send_line("{\"t\":\"p2.closed\"}");
            finish("closed-at", true);
            return false;
        }
        qvlink::digit_proof(keys, r, code[r - 1], mac);
        // One flipped bit is enough to make the proof fail at the client.
        if (k.wrong_proof_at == r) mac[0] ^= 1;
        c.send_line("{\"t\":\"p2.r\",\"i\":" + std::to_string(r) + ",\"p\":\"" + qv::hex_lower(mac, 32) + "\"}");
        {
            std::lock_guard lock(mu_);
            ++stats_.proofs_sent;
        }
        std::uint8_t nonce[16];
        if (!next(line) || qv::json_field_str(line, "t") != "p2.o" || qv::json_field_int(line, "i") != r ||
            !hex_member(line, "n", nonce, 16)) {
            // The client stopped: most likely its digit differed from ours.
            finish("abandoned", true);
            return false;
        }
        {
            std::lock_guard lock(mu_);
            ++stats_.opens_received;
        }
        // Recomputes the commitment from our own digit and the nonce just revealed; it matches the
        // stored one only if the client committed to the same digit.
        if (!qvlink::digit_commit(keys, r, code[r - 1], nonce, mac) || !qvlink::ct_equal(mac, commit, 32)) {
            finish("wrong-digit", true);
            return false;
        }
        if (r < 6) {
            if (!hex_member(line, "c", commit, 32)) {
                finish("bad-open", true);
                return false;
            }
        } else {
            client_name = qv::json_field_str(line, "name");
            std::uint8_t fin[32];
            // Covers the client's name as received, so a name changed on the way does not match.
            if (!hex_member(line, "fin", fin, 32) || !qvlink::sender_fin(keys, client_name, mac) ||
                !qvlink::ct_equal(mac, fin, 32)) {
                finish("bad-fin", true);
                return false;
            }
        }
    }

    if (k.silent_before_done) {
        while (next(line)) {
        }
        finish("silent", false);
        return false;
    }
    const std::int64_t sent_port = k.done_media_port.value_or(media_port);
    // Computed over the port that is really sent, so a port set by the knob still agrees with its
    // check value. Such a run counts as spoiled all the same: nothing is installed and the result
    // is false.
    const bool spoiled = k.bad_fin || k.done_media_port.has_value();
    // The Gaming PC checks the confirmation over the name as it cleans it.
    qvlink::receiver_fin(keys, qvlink::clean_peer_name(name), static_cast<int>(sent_port), mac);
    if (k.bad_fin) mac[31] ^= 0x80;
    if (!spoiled) {
        // The link secret is installed before the done line goes out, so it is in place by the
        // time the client learns of the success. The call comes before the lock is taken, and the
        // lock ends with this block because finish() takes mu_ itself.
        if (install) install(keys.link);
        std::lock_guard lock(mu_);
        ++stats_.paired;
        stats_.last_kid = qvlink::kid_of_secret(keys.link);
    }
    c.send_line("{\"t\":\"p2.done\",\"name\":\"" + qv::json_escape_drop_ctl(name) +
                "\",\"media_port\":" + std::to_string(sent_port) + ",\"fin\":\"" + qv::hex_lower(mac, 32) + "\"}");
    finish(spoiled ? "done-spoiled" : "paired", false);
    return !spoiled;
}

}  // namespace qvpeer
