/*
 * Carries newline-terminated lines over a TCP connection that may only go to loopback, private or
 * shared-range IPv4 addresses, or to one extra address held in a process-wide atomic. Connecting
 * resets the connection's state first; receiving keeps surplus bytes in rbuf, so several lines
 * arriving together are handed out one per call.
 */
#include "link/conn.h"

#include <vector>

#include "link/session.h"
#include "platform/system/clock.h"

namespace qvlink {

// Zero means no extra address is accepted.
std::atomic<std::uint32_t> accepted_cloud_ip{0};

namespace {

constexpr int send_timeout_ms = 10000;
constexpr std::size_t read_chunk = 2048;

bool in_net(std::uint32_t addr, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (addr & mask) == net;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(qvplat::tick_count_ms()); }

}  // namespace

bool is_private_address(std::uint32_t addr) {
    return in_net(addr, 0x0A000000u, 8) || in_net(addr, 0xAC100000u, 12) || in_net(addr, 0xC0A80000u, 16);
}

bool is_link_address(std::uint32_t addr) {
    return in_net(addr, 0x7F000000u, 8) || in_net(addr, 0x64400000u, 10) || is_private_address(addr);
}

std::uint64_t ipv4_net_key(std::uint32_t addr) {
    return (static_cast<std::uint64_t>(addr & 0xFFFFFF00u) << 1) | (is_private_address(addr) ? 1u : 0u);
}

void close_socket(qvplat::Socket& s) { s.close(); }

bool Conn::connect(const std::string& host, int port, int timeout_ms) {
    close_socket(sock);
    refused = 0;
    peer_addr = 0;
    // Bytes an earlier connection left unread must never be taken as the
    // start of this connection's first line.
    rbuf.clear();

    if (port < 0 || port > 65535) return false;
    std::vector<std::uint32_t> addrs;
    if (!qvplat::resolve_ipv4(host, port, addrs) || addrs.empty()) return false;
    // Only the first resolved address is checked and tried.
    const std::uint32_t addr = addrs.front();
    const std::uint32_t cloud = accepted_cloud_ip.load(std::memory_order_relaxed);
    if (!is_link_address(addr) && !(cloud != 0 && addr == cloud)) return false;

    qvplat::Socket s = qvplat::tcp_socket();
    if (!s.valid()) return false;
    if (!qvplat::set_nonblocking(s, true)) return false;
    qvplat::connect_start(s, addr, static_cast<std::uint16_t>(port));
    const qvplat::ConnectWait w = qvplat::wait_connect(s, timeout_ms);
    if (w.ready > 0 && w.writable && !w.failed) {
        if (!qvplat::set_nonblocking(s, false)) return false;
        sock = std::move(s);
        peer_addr = addr;
        return true;
    }
    // Tells a failed attempt from a timeout, which leaves refused at 0.
    if (w.failed) refused = 1;
    qvplat::set_nonblocking(s, false);
    close_socket(s);
    return false;
}

bool Conn::send_line(std::string_view line) {
    if (line.empty() || line.size() > max_line) return false;
    if (!sock.valid()) return false;
    qvplat::set_send_timeout(sock, send_timeout_ms);
    std::string out;
    out.reserve(line.size() + 1);
    // The line must hold no newline of its own, since recv_line would split it there.
    out.append(line).push_back('\n');
    return qvplat::send_all(sock, out.data(), out.size());
}

bool Conn::recv_line(std::string& out, int timeout_ms) {
    // One deadline covers the whole line, so a peer sending byte by byte can't extend the wait.
    const std::int64_t deadline = now_ms() + timeout_ms;
    char chunk[read_chunk];
    for (;;) {
        const std::size_t lf = rbuf.find('\n');
        if (lf != std::string::npos) {
            if (lf > max_line) return false;
            out.assign(rbuf, 0, lf);
            rbuf.erase(0, lf + 1);
            return true;
        }
        // Checked before each read, so rbuf grows to at most max_line plus one chunk.
        if (rbuf.size() > max_line) return false;
        const std::int64_t now = now_ms();
        if (now >= deadline) return false;
        if (!sock.valid()) return false;
        if (!qvplat::set_recv_timeout(sock, static_cast<int>(deadline - now))) return false;
        const long n = qvplat::recv_some(sock, chunk, sizeof chunk);
        // A partial line stays in rbuf, where a later call can complete it.
        if (n <= 0) return false;
        rbuf.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace qvlink
