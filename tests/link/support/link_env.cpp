/*
 * Builds the client side of a link test around one random secret, which goes into the pairing and,
 * through serve(), into the peer. The clock and LinkV4 setters shape what open_session sees, so
 * they belong before it. Once a session is open, ask() runs one sealed exchange on it.
 */
#include "tests/link/support/link_env.h"

#include "link/conn.h"
#include "link/crypto.h"
#include "link/session.h"
#include "platform/system/clock.h"
#include "platform/system/registry.h"

namespace qvtest {

LinkEnv::LinkEnv() {
    qvlink::random_bytes(secret.data(), secret.size());
    pairing.secret = secret;
    pairing.kid = qvlink::kid_of_secret(secret.data());
    pairing.name = "Stream PC";
    pairing.host = "127.0.0.1";
    pairing.paired = true;
}

LinkEnv::~LinkEnv() {
    // The fake clock is global and would outlive this object, so it is reset even if the test
    // never pinned it.
    qvplat::set_fake_wall_clock_unix_ms(std::nullopt);
    qvlink::wipe(secret.data(), secret.size());
}

void LinkEnv::target(const std::string& host, int port) {
    pairing.host = host;
    pairing.label = host;
    pairing.control_port = port;
}

void LinkEnv::serve(qvpeer::Peer& peer, const std::string& addr) {
    // The secret goes in before the start, so no connection can meet a peer that lacks it.
    peer.add_pairing(secret.data());
    if (!peer.start(addr)) return;
    target(addr, peer.port());
}

void LinkEnv::set_link_v4(std::optional<std::uint32_t> value) {
    if (value)
        qvplat::reg_write_dword(qvplat::RegRoot::current_user, "Software\\Quorvane", "LinkV4", *value);
    else
        qvplat::reg_delete_value(qvplat::RegRoot::current_user, "Software\\Quorvane", "LinkV4");
}

void LinkEnv::pin_clock(std::optional<std::int64_t> unix_s) {
    qvplat::set_fake_wall_clock_unix_ms(unix_s ? std::optional<std::int64_t>(*unix_s * 1000) : std::nullopt);
}

std::string ask(qvlink::Conn& conn, qvlink::Sess& sess, const std::string& request, int timeout_ms) {
    const std::string line = qvlink::seal(sess, request);
    if (line.empty() || !conn.send_line(line)) return {};
    std::string answer, plain;
    if (!conn.recv_line(answer, timeout_ms) || qvlink::open_frame(sess, answer, plain) != qvlink::FrameErr::ok)
        return {};
    return plain;
}

}  // namespace qvtest
