/*
 * Serves each client connection on its own thread, from the hello line through authentication to a
 * loop of sealed requests and answers. The accept thread adds a ConnRecord and a Slot for each
 * connection and starts serve(), which either hands the socket to the pairing responder or checks
 * auth2, derives session keys and dispatches requests to the registered handlers. The mutex mu_
 * guards the knobs, secrets, handlers, records and stop flag that these threads share with the
 * caller. stop() sets the flag, joins the accept thread and only then ends the connections, so the
 * set of slots no longer grows.
 */
#include "peer/peer.h"

#include <algorithm>
#include <chrono>

#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "link/conn.h"
#include "link/crypto.h"
#include "link/handshake.h"
#include "link/pairing.h"
#include "link/protocol_constants.h"
#include "link/session.h"
#include "platform/process/thread_start.h"

namespace qvpeer {

namespace proto = qvlink::proto;

namespace {

// Upper bound on one wait for a connection or for input, so a blocked thread looks at the stop
// flag about ten times a second.
constexpr int poll_ms = 100;

// The public key er goes out only with the version 4 offer, because only that version mixes an
// ECDH result into the session key.
std::string hello_line(const std::uint8_t nr[16], const LinkKnobs& k, const std::uint8_t er[64]) {
    std::string line = "{\"t\":\"hello\",\"v\":2,\"nr\":\"" + qv::hex_lower(nr, 16) + "\"";
    if (k.offer_v3) line += ",\"v3\":1";
    if (k.offer_v4) line += ",\"v4\":1,\"er\":\"" + qv::hex_lower(er, 64) + "\"";
    if (k.pairing_code) line += ",\"pairing\":1";
    line += "}";
    return line;
}

// Flips one bit of what a sealed line protects: a Base64 character in the
// middle of "d" (versions 3, 4) or the last digit of "mac" (version 2).
void corrupt_line(std::string& line) {
    // The searched text is 6 characters long, so begin lands on the first Base64 character, and
    // end leaves out the closing quote and brace. With 8 characters of data the one at begin + 4
    // changes. Stepping back over '=' keeps the padding intact, so the line still reads as Base64
    // and fails on its content.
    const std::size_t d = line.find(",\"d\":\"");
    if (d != std::string::npos) {
        const std::size_t begin = d + 6;
        const std::size_t end = line.size() - 2;
        std::size_t mid = begin + (end - begin) / 2;
        while (mid > begin && line[mid] == '=') --mid;
        line[mid] = line[mid] == 'A' ? 'B' : 'A';
        return;
    }
    if (line.size() > 3) {
        // The line ends in a digit, a quote and a brace, which puts the last MAC digit 3 from the
        // end.
        char& c = line[line.size() - 3];
        c = c == '0' ? '1' : '0';
    }
}

// The result is still valid hex of the same length, so the receiver gets as far as comparing the
// MAC.
void flip_hex_digit(std::string& hex) {
    if (!hex.empty()) hex[0] = hex[0] == '0' ? '1' : '0';
}

}  // namespace

// One connection and its thread. Slots are held by pointer because the thread keeps the address of
// its Slot while slots_ grows. done is set under mu_ together with closing the socket, which tells
// stop() not to shut down a socket that is already closed.
struct Peer::Slot {
    qvlink::Conn conn;
    std::thread thread;
    bool done = false;
};

Peer::Peer(LinkKnobs knobs) : knobs_(std::move(knobs)) {}

// The threads must be gone before the secrets are wiped, since serve() still looks them up.
Peer::~Peer() {
    stop();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [kid, secret] : secrets_) qvlink::wipe(secret.data(), secret.size());
}

// Stores the secret under the id computed from it, so adding the same secret again replaces the
// entry. The local copy is wiped once the map holds its own. It also runs on a connection thread
// when a pairing completes, hence the lock.
void Peer::add_pairing(const std::uint8_t secret[32]) {
    std::array<std::uint8_t, 32> s{};
    for (int i = 0; i < 32; ++i) s[i] = secret[i];
    const std::string kid = qvlink::kid_of_secret(secret);
    std::lock_guard<std::mutex> lock(mu_);
    secrets_[kid] = s;
    qvlink::wipe(s.data(), s.size());
}

// Reaches only connections whose serve() starts afterwards, because each one works on a copy taken
// at its beginning.
void Peer::set_knobs(LinkKnobs knobs) {
    std::lock_guard<std::mutex> lock(mu_);
    knobs_ = std::move(knobs);
}

LinkKnobs Peer::knobs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return knobs_;
}

void Peer::set_handler(const std::string& type, Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[type] = std::move(h);
}

void Peer::set_fallback(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    fallback_ = std::move(h);
}

void Peer::set_session_handler(const std::string& type, SessionHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    session_handlers_[type] = std::move(h);
}

void Peer::set_prefix_handler(const std::string& prefix, ContextHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    prefix_handlers_[prefix] = std::move(h);
}

// Hands out a copy, so the caller can use the secret without holding mu_ and has to wipe it when
// done.
bool Peer::find_secret(const std::string& kid, std::array<std::uint8_t, 32>& out) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = secrets_.find(kid);
    if (it == secrets_.end()) return false;
    out = it->second;
    return true;
}

bool Peer::start(const std::string& addr, std::uint16_t port) {
    std::uint32_t a = 0;
    if (!qvplat::parse_ipv4(addr, a)) return false;
    listener_ = qvplat::listen_tcp(a, port, 64);
    if (!listener_.valid()) return false;
    // Read back from the socket, since a requested port of 0 lets the system choose one.
    port_ = qvplat::local_port(listener_);
    // The stand-in plays a Streaming PC that answers at once, whatever else
    // runs on this machine: its threads ask for a raised priority (refused
    // without the privilege, and then they run as before).
    accept_thread_ = qvplat::start_thread("peer-accept", qvplat::Priority::high, [this] { accept_loop(); });
    return true;
}

// A second call returns at once, which lets the destructor call it after an explicit stop.
void Peer::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    // The accept loop uses listener_ and appends to slots_, so it has to end before the listener
    // closes and the slots are walked.
    if (accept_thread_.joinable()) accept_thread_.join();
    listener_.close();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Shutting the sockets down wakes threads blocked on them, which then see a failed read or
        // write and leave serve().
        for (auto& slot : slots_)
            if (!slot->done) qvplat::shutdown_both(slot->conn.sock);
    }
    // Joined without mu_, because each connection thread takes that lock to store its result;
    // holding it here would deadlock.
    for (auto& slot : slots_)
        if (slot->thread.joinable()) slot->thread.join();
}

std::size_t Peer::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
}

std::vector<ConnRecord> Peer::records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

// Counts connections that ended since the peer was created, whereas connections() also includes
// those still running.
bool Peer::wait_finished(std::size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return finished_ >= n; });
}

void Peer::accept_loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
        }
        std::uint32_t addr = 0;
        qvplat::Socket s = qvplat::accept_conn(listener_, poll_ms, &addr);
        if (!s.valid()) continue;
        std::lock_guard<std::mutex> lock(mu_);
        // Checked again because stop() may have been called during the wait in accept_conn; a
        // connection that arrives then is dropped.
        if (stopping_) return;
        const std::size_t index = records_.size();
        records_.push_back({});
        records_.back().peer_addr = addr;
        slots_.push_back(std::make_unique<Slot>());
        Slot* slot = slots_.back().get();
        slot->conn.sock = std::move(s);
        slot->conn.peer_addr = addr;
        // The thread gets an index for its record, because records_ may move its elements when it
        // grows, but a pointer for its slot, which stays put. mu_ is held until slot->thread is
        // assigned, and the new thread needs that lock for its first step in serve(), so it cannot
        // finish before.
        slot->thread = qvplat::start_thread("peer-conn", qvplat::Priority::high, [this, index, slot] {
            const std::string result = [&] {
                std::string r;
                serve(index, slot->conn, r);
                return r;
            }();
            std::lock_guard<std::mutex> l(mu_);
            // Replaces the interim "open" with the final outcome. The result, the closed socket
            // and the count change under one lock, so whoever wait_finished() wakes finds the
            // record complete.
            records_[index].result = result;
            slot->done = true;
            slot->conn.sock.close();
            ++finished_;
            cv_.notify_all();
        });
    }
}

namespace {

// Waits for the next line, waking up to see whether the peer is stopping.
// With timeout_ms >= 0 it gives up once that long has passed without a line.
template <class StopFn>
bool next_line(qvlink::Conn& c, std::string& line, StopFn stopping, int timeout_ms = -1) {
    using clock = std::chrono::steady_clock;
    // Fixed once at the start, so a client that trickles bytes without ending its line cannot
    // extend the wait.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        // Buffered input comes first: one read may bring several lines, and waiting on the socket
        // would not report those already in rbuf.
        if (c.rbuf.find('\n') != std::string::npos) return c.recv_line(line, 0);
        if (stopping()) return false;
        int wait = poll_ms;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) return false;
            // The last wait is cut to the time left; a limit of 250 ms gives waits of about 100,
            // 100 and 50 ms.
            wait = static_cast<int>(std::min<long long>(wait, left));
        }
        if (!qvplat::wait_readable(c.sock, wait)) continue;
        char buf[2048];
        const long n = qvplat::recv_some(c.sock, buf, sizeof buf);
        if (n <= 0) return false;
        c.rbuf.append(buf, static_cast<std::size_t>(n));
        // Ends the connection when more than max_line bytes have come without a line feed, which
        // bounds the buffer.
        if (c.rbuf.size() > qvlink::max_line && c.rbuf.find('\n') == std::string::npos) return false;
    }
}

}  // namespace

// Each early return leaves its reason in result, which the connection thread then copies into the
// record. The knobs are read once, so a change during the connection has no effect on it.
void Peer::serve(std::size_t index, qvlink::Conn& c, std::string& result) {
    const LinkKnobs k = knobs();
    auto stopping = [this] {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_;
    };
    auto record = [&](auto&& f) {
        std::lock_guard<std::mutex> lock(mu_);
        f(records_[index]);
    };
    // Keeps the connection open and discards what arrives, so the client sees silence, not a
    // close, until it hangs up or the peer stops.
    auto wait_closed = [&] {
        std::string ignored;
        while (next_line(c, ignored, stopping)) {
        }
    };

    if (k.silent) {
        wait_closed();
        result = "silent";
        return;
    }

    std::uint8_t nr[16];
    qvlink::EcdhPair pair;
    if (!qvlink::random_bytes(nr, sizeof nr) || (k.offer_v4 && !qvlink::ecdh_keypair_create(pair))) {
        result = "internal";
        return;
    }
    std::string hello = hello_line(nr, k, pair.pub);
    // Edited before it is recorded, so the record holds the line that really went out.
    if (k.edit_hello) hello = k.edit_hello(hello);
    record([&](ConnRecord& r) { r.hello = hello; });
    if (!c.send_line(hello)) {
        result = "closed";
        return;
    }

    // A client that connects and never speaks is not kept beyond the wait.
    std::string auth2;
    if (!next_line(c, auth2, stopping, k.line_wait_ms)) {
        result = "no-auth2";
        return;
    }
    // With the knob off, a p2.start falls through to the auth2 checks and ends as "bad-auth2".
    if (k.pairing_code && qv::json_field_str(auth2, "t") == "p2.start") {
        const bool paired = pairing_.serve(
            c, auth2, [&](std::string& line) { return next_line(c, line, stopping, k.line_wait_ms); },
            [this](const std::uint8_t* secret) { add_pairing(secret); });
        result = paired ? "paired" : "pair-" + pairing_.stats().last_result;
        return;
    }
    record([&](ConnRecord& r) { r.auth2 = auth2; });

    std::uint8_t ns[16];
    std::uint8_t mac[32];
    std::uint8_t es[64] = {};
    const std::string kid = qv::json_field_str(auth2, "kid");
    const bool want4 = qv::json_field_int(auth2, "v4") == 1;
    const bool want3 = qv::json_field_int(auth2, "v3") == 1;
    // The highest version asked for wins, but version 4 also needs the v3 flag: v4 and v3 give 4,
    // v3 alone gives 3, neither gives 2, and v4 alone is refused below. A version the hello did
    // not offer is refused too.
    const int version = want4 ? 4 : want3 ? 3 : 2;
    if (qv::json_field_str(auth2, "t") != "auth2" || !qv::hex_to_bytes(qv::json_field_str(auth2, "ns"), ns, 16) ||
        !qv::hex_to_bytes(qv::json_field_str(auth2, "mac"), mac, 32) ||
        (want4 && (!want3 || !k.offer_v4 || !qv::hex_to_bytes(qv::json_field_str(auth2, "es"), es, 64))) ||
        (want3 && !k.offer_v3)) {
        result = "bad-auth2";
        return;
    }
    std::array<std::uint8_t, 32> secret{};
    if (!find_secret(kid, secret)) {
        result = "unknown-kid";
        return;
    }
    qvlink::LinkKeys keys;
    const bool derived = qvlink::derive_link_keys(secret.data(), keys);
    qvlink::wipe(secret.data(), secret.size());
    std::uint8_t expect[32];
    // The MAC is computed with the client's role here and with the peer's own role for auth2.ok,
    // so neither side's MAC can be sent back as the other's.
    if (!derived || !qvlink::auth_mac(version, proto::role_sender, keys.auth, nr, ns, pair.pub, es, expect) ||
        !qvlink::ct_equal(expect, mac, 32)) {
        result = "bad-mac";
        return;
    }

    // Placed after the MAC check, so the demand goes only to a client that proved it holds the
    // secret. It carries a MAC of its own over both nonces.
    if (k.require_v4 && version < 4) {
        std::uint8_t up[32];
        qvlink::upgrade_mac(keys.auth, nr, ns, up);
        std::string hex = qv::hex_lower(up, 32);
        if (k.corrupt_upgrade_mac) flip_hex_digit(hex);
        c.send_line("{\"t\":\"upgrade\",\"min\":4,\"mac\":\"" + hex + "\"}");
        record([&](ConnRecord& r) { r.version = version; });
        wait_closed();
        result = "upgrade";
        return;
    }
    if (k.silent_after_auth2) {
        wait_closed();
        result = "silent";
        return;
    }

    qvlink::Sess sess;
    bool keyed = false;
    // Version 4 derives its keys from the status key and the ECDH result together; versions 2 and
    // 3 use the status key and the two nonces alone.
    if (version == 4) {
        std::uint8_t shared[32];
        keyed = qvlink::ecdh_agree(pair, es, shared) &&
                sess.derive_v4(keys.status, shared, nr, ns, pair.pub, es, proto::role_receiver, proto::role_sender);
        qvlink::wipe(shared, sizeof shared);
    } else {
        keyed = qvlink::session_key_v23(keys.status, nr, ns, sess.key);
    }
    std::uint8_t ok_mac[32];
    if (!keyed || !qvlink::auth_mac(version, proto::role_receiver, keys.auth, nr, ns, pair.pub, es, ok_mac)) {
        result = "internal";
        return;
    }
    // Only possible now: the MAC for auth2.ok was the last use of the key pair and the link keys.
    qvlink::ecdh_keypair_destroy(pair);
    keys.wipe();
    sess.own_role = proto::role_receiver;
    sess.peer_role = proto::role_sender;
    sess.v3 = version >= 3 ? 1 : 0;
    sess.v4 = version == 4 ? 1 : 0;

    std::string mac_hex = qv::hex_lower(ok_mac, 32);
    if (k.corrupt_ok_mac) flip_hex_digit(mac_hex);
    std::string ok = "{\"t\":\"auth2.ok\"";
    if (version >= 3) ok += ",\"v3\":1";
    if (version == 4) ok += ",\"v4\":1";
    ok += ",\"mac\":\"" + mac_hex + "\"}";
    if (k.edit_ok) ok = k.edit_ok(ok);
    // Recorded before the line is sent, so a test whose client has received auth2.ok already finds
    // the session "open".
    record([&](ConnRecord& r) {
        r.version = version;
        r.result = "open";
    });
    if (!c.send_line(ok)) {
        result = "closed";
        return;
    }

    std::uint64_t replies = 0;
    std::string previous;
    // The normal outcome of the loop, which ends when the client closes or the peer stops. From
    // here on there is no time limit between lines.
    result = "closed";
    std::string line;
    while (next_line(c, line, stopping)) {
        std::string request;
        if (qvlink::open_frame(sess, line, request) != qvlink::FrameErr::ok) {
            // Stays the result even if close_on_bad_frame is off and later frames open correctly.
            result = "bad-frame";
            if (k.close_on_bad_frame) return;
            continue;
        }
        record([&](ConnRecord& r) { r.requests.push_back(request); });
        const std::string type = qv::json_field_str(request, "t");
        Handler h;
        SessionHandler sh;
        ContextHandler ch;
        {
            // The handlers are copied under the lock and called after it is released, so a handler
            // may itself call methods of this Peer that take mu_.
            std::lock_guard<std::mutex> lock(mu_);
            const auto sit = session_handlers_.find(type);
            if (sit != session_handlers_.end()) sh = sit->second;
            const auto it = handlers_.find(type);
            if (it != handlers_.end()) h = it->second;
            // Prefixes count only without an exact handler. The map is sorted and the last match
            // stays, so the longest one wins: for "edit.soundcheck", "edit.sound" comes after
            // "edit." and replaces it.
            if (!sh && !h)
                for (const auto& [prefix, handler] : prefix_handlers_)
                    if (type.compare(0, prefix.size(), prefix) == 0) ch = handler;
            if (!h) h = fallback_;
        }
        // A session handler goes before a prefix handler, and that before an exact one or the
        // fallback. An empty optional sends nothing at all.
        std::optional<std::string> answer =
            sh   ? sh(request, sess)
            : ch ? ch(request, RequestContext{sess, c.peer_addr, version})
            : h  ? h(request)
                 : std::optional<std::string>("{\"t\":\"ack\",\"of\":\"" + type + "\"}");
        if (!answer) continue;
        // An answer of several objects, one per line, goes out as that many frames.
        std::size_t from = 0;
        // Empty pieces are skipped: "A", two line feeds and "B" give two frames, and a trailing
        // line feed adds none.
        while (from < answer->size()) {
            std::size_t end = answer->find('\n', from);
            if (end == std::string::npos) end = answer->size();
            const std::string one = answer->substr(from, end - from);
            from = end + 1;
            if (one.empty()) continue;
            ++replies;
            // Sealing a frame that is never sent moves the session on, so the client finds a gap
            // before the next one.
            if (k.skip_reply_at == replies) qvlink::seal(sess, one);
            std::string out = qvlink::seal(sess, one);
            if (out.empty()) continue;
            if (k.corrupt_reply_at == replies) corrupt_line(out);
            // The first answer has no predecessor, so a replay_reply_at of 1 changes nothing.
            if (k.replay_reply_at == replies && !previous.empty()) out = previous;
            if (!c.send_line(out)) return;
            previous = out;
        }
    }
}

}  // namespace qvpeer
