/*
 * Wraps IPv4 TCP sockets for both clients and servers. A client resolves a host, makes a socket
 * with tcp_socket, begins with connect_start and learns the outcome from wait_connect; on a
 * non-blocking socket both steps are needed. A server goes from listen_tcp to accept_conn. Data
 * then moves through send_some, send_all and recv_some, with system errors reduced to SockErr by
 * map_errno. Addresses are passed in host byte order and swapped at the system calls, and a Socket
 * owns its descriptor and closes it when destroyed.
 */
#include "platform/net/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace qvplat {

namespace {

// A plain tally that orders no other memory, so relaxed access is enough.
std::atomic<std::uint64_t> g_created{0};

// A connect still under way (EINPROGRESS) becomes would_block, which connect_start treats as
// pending, not failed. The #if is needed because two equal case labels do not compile where both
// names share a value.
SockErr map_errno(int e) {
    switch (e) {
    case 0: return SockErr::ok;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY: return SockErr::would_block;
    case ECONNREFUSED: return SockErr::refused;
    case ETIMEDOUT: return SockErr::timed_out;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return SockErr::unreachable;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return SockErr::reset;
    case EBADF:
    case ENOTSOCK: return SockErr::not_socket;
    case EADDRINUSE: return SockErr::addr_in_use;
    case EADDRNOTAVAIL: return SockErr::addr_not_available;
    default: return SockErr::failed;
    }
}

void set_err(SockErr* err, SockErr v) {
    if (err != nullptr) *err = v;
}

sockaddr_in make_addr(std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    return sa;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 0.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// poll() that resumes after signals until the time-out has passed (-1: forever).
int poll_one(int fd, short events, int timeout_ms, short* revents) {
    // The deadline is fixed before the loop, so a signal does not restart the wait: after 2000 of
    // 5000 ms, the next poll gets the remaining 3000.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        pollfd p{fd, events, 0};
        const int wait = timeout_ms < 0 ? -1 : ms_left(deadline);
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        // revents is written on success alone; callers set it to 0 beforehand.
        if (r > 0 && revents != nullptr) *revents = p.revents;
        return r;
    }
}

bool set_timeout_opt(Socket& s, int opt, int ms) {
    if (!s.valid()) return false;
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 µs; 0 means no time-out at all.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(s.native(), SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

}  // namespace

const char* sock_err_text(SockErr e) {
    switch (e) {
    case SockErr::ok: return "ok";
    case SockErr::would_block: return "in progress";
    case SockErr::refused: return "connection refused";
    case SockErr::timed_out: return "timed out";
    case SockErr::unreachable: return "network unreachable";
    case SockErr::reset: return "connection reset";
    case SockErr::not_socket: return "not a socket";
    case SockErr::addr_in_use: return "address in use";
    case SockErr::addr_not_available: return "address not available";
    case SockErr::resolve_failed: return "host not found";
    case SockErr::failed: return "socket error";
    }
    // Reached by a value outside the enumeration. The switch has no default, so a compiler can
    // warn about a missing enumerator.
    return "socket error";
}

Socket::~Socket() { close(); }

// The source is left with -1, so its destructor closes nothing. A kept connect error moves along,
// so wait_connect still works on the new object.
Socket::Socket(Socket&& o) noexcept : fd_(o.fd_), pending_error_(o.pending_error_) {
    o.fd_ = -1;
    o.pending_error_ = 0;
}

Socket& Socket::operator=(Socket&& o) noexcept {
    // Without this check, assigning a socket to itself would close the descriptor it is meant to
    // keep.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        pending_error_ = o.pending_error_;
        o.fd_ = -1;
        o.pending_error_ = 0;
    }
    return *this;
}

// May be called repeatedly: after the first call fd_ is -1 and nothing is closed twice.
void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_error_ = 0;
}

// Fills out with the host's addresses in the resolver's order. The port goes into the lookup but
// is not handed back. On failure out is empty.
bool resolve_ipv4(const std::string& host, int port, std::vector<std::uint32_t>& out, SockErr* err) {
    out.clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for stream sockets alone avoids the same address appearing once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        set_err(err, SockErr::resolve_failed);
        return false;
    }
    // Owns the result list from here on, so both returns below free it.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        out.push_back(ntohl(sa->sin_addr.s_addr));
    }
    if (out.empty()) {
        set_err(err, SockErr::resolve_failed);
        return false;
    }
    set_err(err, SockErr::ok);
    return true;
}

std::string ipv4_text(std::uint32_t addr) {
    // Room for the longest text, 15 characters, and the closing zero.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (addr >> 24) & 255u, (addr >> 16) & 255u, (addr >> 8) & 255u,
                  addr & 255u);
    return buf;
}

// Takes exactly four decimal parts with dots between them and nothing around them. Leading zeros
// stay decimal, so "010" is 10. out is left untouched on failure.
bool parse_ipv4(const std::string& text, std::uint32_t& out) {
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        std::size_t digits = 0;
        unsigned n = 0;
        // Up to four digits are read so that "1234" is seen as too long below; the bound also
        // keeps n at 9999 or less, far from overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            n = n * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255) return false;
        value = (value << 8) | n;
    }
    if (i != text.size()) return false;
    out = value;
    return true;
}

Socket tcp_socket(SockErr* err) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        set_err(err, map_errno(errno));
        return Socket();
    }
    g_created.fetch_add(1, std::memory_order_relaxed);
    set_err(err, SockErr::ok);
    return Socket(fd);
}

bool set_nonblocking(Socket& s, bool on) {
    if (!s.valid()) return false;
    // The current flags are read first so that changing O_NONBLOCK leaves the others as they are.
    const int flags = ::fcntl(s.native(), F_GETFL, 0);
    if (flags < 0) return false;
    const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s.native(), F_SETFL, want) == 0;
}

SockErr connect_start(Socket& s, std::uint32_t addr, std::uint16_t port) {
    if (!s.valid()) return SockErr::not_socket;
    // Forgets the failure of an earlier attempt, which wait_connect would otherwise report for
    // this one.
    s.pending_error_ = 0;
    const sockaddr_in sa = make_addr(addr, port);
    if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return SockErr::ok;
    const int e = errno;
    const SockErr kind = map_errno(e);
    // A failure the system reports at once (as Linux may for loopback) is kept,
    // so that the wait reports it the way a pending connect's failure is reported.
    if (kind != SockErr::would_block) s.pending_error_ = e;
    return kind;
}

// Three kinds of outcome: ready with writable set is a connection, ready with failed set is a
// refused or broken one, and not ready means the wait ran out or could not be made, with the cause
// in error.
ConnectWait wait_connect(Socket& s, int timeout_ms) {
    ConnectWait w;
    if (!s.valid()) {
        w.error = SockErr::not_socket;
        return w;
    }
    // The kept error is not cleared here, so another wait gives the same answer until
    // connect_start or close() resets it.
    if (s.pending_error_ != 0) {
        w.ready = 1;
        w.failed = true;
        w.error = map_errno(s.pending_error_);
        return w;
    }
    short revents = 0;
    // A negative time-out is a single look here, whereas poll_one itself would wait forever.
    const int r = poll_one(s.fd_, POLLOUT, timeout_ms < 0 ? 0 : timeout_ms, &revents);
    if (r < 0) {
        w.error = map_errno(errno);
        return w;
    }
    if (r == 0) {
        w.error = SockErr::timed_out;
        return w;
    }
    // Linux marks a failed connect writable; the error is in SO_ERROR.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Reading SO_ERROR also clears it in the system, so the value has to be kept from this one
    // call.
    if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    w.ready = 1;
    if (so_error != 0) {
        w.failed = true;
        w.error = map_errno(so_error);
    } else {
        w.writable = true;
    }
    return w;
}

bool set_send_timeout(Socket& s, int ms) { return set_timeout_opt(s, SO_SNDTIMEO, ms); }
bool set_recv_timeout(Socket& s, int ms) { return set_timeout_opt(s, SO_RCVTIMEO, ms); }

namespace {

// One send or recv call on a valid socket, retried on EINTR. A time-out shows
// as EAGAIN on a blocking socket.
template <class Call>
long io_some(Socket& s, SockErr* err, Call call) {
    if (!s.valid()) {
        set_err(err, SockErr::not_socket);
        return -1;
    }
    for (;;) {
        const ssize_t n = call(s.native());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Checked before map_errno, which would turn the same code into would_block. A
            // non-blocking socket with nothing to do therefore also reports timed_out.
            set_err(err, errno == EAGAIN || errno == EWOULDBLOCK ? SockErr::timed_out : map_errno(errno));
            return -1;
        }
        set_err(err, SockErr::ok);
        return static_cast<long>(n);
    }
}

}  // namespace

long send_some(Socket& s, const void* data, std::size_t len, SockErr* err) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, reported as reset,
    // instead of a signal that ends the process.
    return io_some(s, err, [&](int fd) { return ::send(fd, data, len, MSG_NOSIGNAL); });
}

namespace {

// The socket's send time-out in milliseconds (0: none).
long send_timeout_ms(Socket& s) {
    timeval tv{};
    socklen_t n = sizeof tv;
    // A failed query counts as no time-out, and send_all then sets no deadline.
    if (::getsockopt(s.native(), SOL_SOCKET, SO_SNDTIMEO, &tv, &n) != 0) return 0;
    return static_cast<long>(tv.tv_sec) * 1000 + static_cast<long>(tv.tv_usec / 1000);
}

}  // namespace

// Sends all bytes or returns false; part of them may be gone by then, and the count is not
// reported. With no send time-out set, it can block for as long as the peer takes nothing.
bool send_all(Socket& s, const void* data, std::size_t len) {
    if (!s.valid()) return false;
    // The send time-out bounds the whole call: a send that timed out after
    // part of its bytes must not start a fresh wait for the rest.
    const long budget = send_timeout_ms(s);
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget);
    const auto* p = static_cast<const char*>(data);
    std::size_t sent = 0;
    bool ok = true;
    while (sent < len) {
        if (budget > 0) {
            // With a budget of 1000 ms and 700 used up, the next send may wait 300. Stopping at 0
            // is essential, because a time-out of 0 would mean no limit.
            const int left = ms_left(deadline);
            if (left <= 0 || !set_timeout_opt(s, SO_SNDTIMEO, left)) {
                ok = false;
                break;
            }
        }
        const long n = send_some(s, p + sent, len - sent);
        if (n <= 0) {
            ok = false;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Puts the caller's own time-out back after the shortened ones. The loop leaves by break, not
    // return, so that failures pass here too.
    if (budget > 0) set_timeout_opt(s, SO_SNDTIMEO, static_cast<int>(budget));
    return ok;
}

long recv_some(Socket& s, void* data, std::size_t len, SockErr* err) {
    // A result of 0 with err set to ok means the peer closed its side, provided len was not 0.
    return io_some(s, err, [&](int fd) { return ::recv(fd, data, len, 0); });
}

// True also when the peer closed or the socket has an error, since poll reports those as events. A
// negative time-out waits without end.
bool wait_readable(Socket& s, int timeout_ms) {
    if (!s.valid()) return false;
    short revents = 0;
    return poll_one(s.native(), POLLIN, timeout_ms, &revents) > 0;
}

Socket listen_tcp(std::uint32_t addr, std::uint16_t port, int backlog, SockErr* err) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        set_err(err, map_errno(errno));
        return Socket();
    }
    g_created.fetch_add(1, std::memory_order_relaxed);
    Socket s(fd);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = make_addr(addr, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
        // errno is read before the return destroys s, whose close could overwrite it.
        set_err(err, map_errno(errno));
        return Socket();
    }
    set_err(err, SockErr::ok);
    return s;
}

std::uint16_t local_port(const Socket& s) {
    if (!s.valid()) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Asks the system for the bound port, which is how a caller learns the number chosen after
    // listening on port 0.
    if (::getsockname(s.native(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// Waits for a connection, then accepts it; a negative time-out waits without end. peer_addr is
// written on success alone.
Socket accept_conn(Socket& listener, int timeout_ms, std::uint32_t* peer_addr, SockErr* err) {
    if (!listener.valid()) {
        set_err(err, SockErr::not_socket);
        return Socket();
    }
    short revents = 0;
    const int r = poll_one(listener.fd_, POLLIN, timeout_ms, &revents);
    if (r <= 0) {
        set_err(err, r == 0 ? SockErr::timed_out : map_errno(errno));
        return Socket();
    }
    // An event without POLLIN means the listener itself is unusable, so accept is not tried.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
        set_err(err, SockErr::not_socket);
        return Socket();
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd;
    do {
        // SOCK_CLOEXEC is set in the same call, so a program started by another thread in between
        // cannot inherit the connection.
        fd = ::accept4(listener.fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_err(err, map_errno(errno));
        return Socket();
    }
    g_created.fetch_add(1, std::memory_order_relaxed);
    if (peer_addr != nullptr) *peer_addr = ntohl(sa.sin_addr.s_addr);
    set_err(err, SockErr::ok);
    return Socket(fd);
}

// Ends both directions but leaves the descriptor open and owned by s. A thread blocked in a
// receive on it wakes up, which closing alone does not ensure.
void shutdown_both(Socket& s) {
    if (s.valid()) ::shutdown(s.native(), SHUT_RDWR);
}

// Counts sockets made by tcp_socket, listen_tcp and accept_conn, including listeners whose bind
// then failed; closing does not lower it.
std::uint64_t sockets_created() { return g_created.load(std::memory_order_relaxed); }

}  // namespace qvplat
