/*
 * Serves TCP connections on the loopback address. listen_loopback makes a non-blocking listener,
 * accept() turns a waiting connection into a blocking ConnSocket, and the free wait_readable lets
 * one thread watch the listener and many connections in a single poll. Reads and writes come in a
 * blocking form and in a form that returns at once by MSG_DONTWAIT, without changing the socket's
 * mode. Calls interrupted by a signal are repeated.
 */
#include "platform/net/listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qvplat {

namespace {

// A negative time-out means a look without waiting, not poll's endless wait. True also covers a
// hang-up or socket error, which the following recv then reports.
bool poll_in(int fd, int timeout_ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// 1500 ms becomes 1 s and 500000 µs. 0 switches the time-out off, so calls may then block without
// limit.
bool set_timeout(int fd, int opt, int ms) {
    if (fd < 0) return false;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}

}  // namespace

bool ConnSocket::set_send_timeout(int ms) { return set_timeout(fd_.get(), SO_SNDTIMEO, ms); }

long ConnSocket::recv_some(void* data, std::size_t len) {
    if (!fd_.ok()) return -1;
    ssize_t r;
    do {
        r = ::recv(fd_.get(), data, len, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

long ConnSocket::recv_now(void* data, std::size_t len) {
    if (!fd_.ok()) return -1;
    ssize_t r;
    do {
        r = ::recv(fd_.get(), data, len, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

long ConnSocket::send_now(const void* data, std::size_t len) {
    if (!fd_.ok()) return -1;
    ssize_t r;
    do {
        r = ::send(fd_.get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    // A full send buffer gives 0, meaning try again later; in recv_now, 0 means the peer closed.
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<long>(r);
}

long ConnSocket::recv_within(void* data, std::size_t len, int timeout_ms) {
    if (!fd_.ok()) return -1;
    // Most often the bytes are there already: no wait is asked for then.
    const long r = recv_now(data, len);
    if (r >= 0) return r;
    // Only "nothing there yet" leads on to the wait; a real error ends the call here.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!poll_in(fd_.get(), timeout_ms)) return -1;
    return recv_some(data, len);
}

// Goes on after short sends. The send time-out applies to each send, not to the call as a whole.
bool ConnSocket::send_all(const void* data, std::size_t len) {
    if (!fd_.ok()) return false;
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t r;
        do {
            r = ::send(fd_.get(), p, len, MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        p += r;
        len -= static_cast<std::size_t>(r);
    }
    return true;
}


void ConnSocket::close_graceful(std::size_t drain_bytes, int drain_ms) {
    if (!fd_.ok()) return;
    ::shutdown(fd_.get(), SHUT_WR);
    // One deadline covers the whole drain, so a peer that keeps sending small pieces cannot
    // prolong it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_ms);
    char buf[4096];
    std::size_t drained = 0;
    // With the default limit, 16 full reads of 4096 bytes reach 65536 and end the loop. The last
    // read may pass the limit by less than one buffer.
    while (drained < drain_bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !poll_in(fd_.get(), static_cast<int>(left.count()))) break;
        const ssize_t r = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) {
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
        drained += static_cast<std::size_t>(r);
    }
    fd_.reset();
}

// Counts unread bytes, so a peer that closed with nothing left unread gives false here, although
// poll would call the socket readable.
bool ConnSocket::input_waiting() const {
    int pending = 0;
    return fd_.ok() && ::ioctl(fd_.get(), FIONREAD, &pending) == 0 && pending > 0;
}

std::uint16_t ListenSocket::port() const {
    if (!fd_.ok()) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool ListenSocket::wait_readable(int timeout_ms) { return poll_in(fd_.get(), timeout_ms); }

ConnSocket ListenSocket::accept() {
    if (!fd_.ok()) return ConnSocket();
    int fd;
    // The listener never blocks; the connection is made blocking at once
    // (the flags here are the new socket's, not the listener's) and works
    // with its time-outs.
    do {
        fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // An empty queue and a failed accept look the same to the caller: an invalid ConnSocket.
    if (fd < 0) return ConnSocket();
    return ConnSocket(fd);
}

bool wait_readable(const ListenSocket* listener, const std::vector<const ConnSocket*>& sockets,
                   std::vector<bool>& ready, int timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size() + 1);
    // Sockets go in first and the listener last, so fds[i] belongs to ready[i] and back() is the
    // listener.
    for (const ConnSocket* c : sockets) fds.push_back(pollfd{c->native(), POLLIN, 0});
    if (listener) fds.push_back(pollfd{listener->native(), POLLIN, 0});
    ready.assign(sockets.size(), false);
    int r;
    do {
        r = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    // Any event counts, a hang-up or error too; the next receive shows which it was.
    for (std::size_t i = 0; i < sockets.size(); ++i) ready[i] = fds[i].revents != 0;
    return listener && fds.back().revents != 0;
}

ListenSocket listen_loopback(std::uint16_t port, int backlog, SockErr* err) {
    auto fail = [&](SockErr e) {
        if (err) *err = e;
        return ListenSocket();
    };
    // Non-blocking listener: accept() after a poll must not hang when the
    // waiting connection was reset in between.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return fail(SockErr::failed);
    ListenSocket s;
    // From here s owns the descriptor, so the failure returns below need no close of their own.
    s.fd_ = UniqueFd(fd);
    // No SO_REUSEADDR / SO_REUSEPORT: the port is ours alone.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return fail(errno == EADDRINUSE ? SockErr::addr_in_use : SockErr::failed);
    if (::listen(fd, backlog) != 0) return fail(errno == EADDRINUSE ? SockErr::addr_in_use : SockErr::failed);
    if (err) *err = SockErr::ok;
    return s;
}

}  // namespace qvplat
