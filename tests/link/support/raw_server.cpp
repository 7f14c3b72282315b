/*
 * A bare TCP server for one client at a time, with which a test plays the peer byte by byte.
 * accept() must succeed before send() or the reads are of use. Both reads work against a fixed
 * deadline on the monotonic clock.
 */
#include "tests/link/support/raw_server.h"

#include <chrono>

namespace qvtest {

RawServer::RawServer(const std::string& addr) {
    std::uint32_t a = 0;
    if (!qvplat::parse_ipv4(addr, a)) return;
    // Port 0 lets the system pick a free port, which is then read back.
    listener_ = qvplat::listen_tcp(a, 0, 16);
    port_ = qvplat::local_port(listener_);
}

bool RawServer::accept(int timeout_ms) {
    client_ = qvplat::accept_conn(listener_, timeout_ms);
    // Drops what the previous client left unread, so it cannot appear as this client's first line.
    pending_.clear();
    return client_.valid();
}

bool RawServer::send(const std::string& bytes) { return qvplat::send_all(client_, bytes.data(), bytes.size()); }

std::string RawServer::read(std::size_t n, int timeout_ms) {
    std::string out;
    const std::int64_t deadline = mono_ms() + timeout_ms;
    char buf[65536];
    while (out.size() < n) {
        const std::int64_t left = deadline - mono_ms();
        if (left <= 0 || !qvplat::wait_readable(client_, static_cast<int>(left))) break;
        // Never asks for more than is still missing: for n = 70000 the first request is 65536
        // bytes and, if that is filled, the next 4464.
        const std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        const long got = qvplat::recv_some(client_, buf, want);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

bool RawServer::read_line(std::string& line, int timeout_ms) {
    const std::int64_t deadline = mono_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        const std::size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            line.assign(pending_, 0, lf);
            pending_.erase(0, lf + 1);
            return true;
        }
        const std::int64_t left = deadline - mono_ms();
        if (left <= 0 || !qvplat::wait_readable(client_, static_cast<int>(left))) return false;
        const long got = qvplat::recv_some(client_, buf, sizeof buf);
        if (got <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(got));
    }
}

// A steady clock keeps deadlines independent of changes to the wall clock.
std::int64_t mono_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace qvtest
