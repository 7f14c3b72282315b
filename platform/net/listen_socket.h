#pragma once
// The server side of TCP on the loopback address: a listener that holds its
// port exclusively (no address reuse, so a second process cannot bind the
// same port beside it) and accepted connections with millisecond time-outs.
// Waits use poll(), which has no limit on descriptor numbers.
#include <cstddef>
#include <cstdint>

#include "platform/net/sockets.h"
#include "platform/unique_fd.h"

namespace qvplat {

// One accepted connection. Closing it is the owner's business: close() ends
// it at once, close_graceful() lets an early answer reach the peer first.
class ConnSocket {
public:
    ConnSocket() = default;
    explicit ConnSocket(int fd) : fd_(fd) {}

    bool valid() const { return fd_.ok(); }
    int native() const { return fd_.get(); }

    bool set_send_timeout(int ms);
    // One receive of at most len bytes: the count, 0 when the peer closed,
    // -1 on an error or when the receive time-out passed.
    long recv_some(void* data, std::size_t len);
    // The same, waiting at most timeout_ms for the first byte: -1 also when
    // nothing came in that time.
    long recv_within(void* data, std::size_t len, int timeout_ms);
    // Sends every byte (never raises SIGPIPE); false when a send fails or
    // sends nothing.
    bool send_all(const void* data, std::size_t len);
    // Ends our sending side, reads and drops what the peer still sends (at
    // most drain_bytes, for at most drain_ms) and closes. Closing with unread
    // bytes would make the system answer with a reset, which can destroy an
    // answer the peer has not read yet.
    void close_graceful(std::size_t drain_bytes = 65536, int drain_ms = 500);
    // True when bytes the peer sent wait unread.
    bool input_waiting() const;
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
};

class ListenSocket {
public:
    bool valid() const { return fd_.ok(); }
    int native() const { return fd_.get(); }
    // The port the system bound; 0 when not listening.
    std::uint16_t port() const;
    // True when a connection is waiting to be accepted within timeout_ms.
    bool wait_readable(int timeout_ms);
    // Accepts one waiting connection without blocking; invalid when none is.
    // The connection itself blocks (bounded by its time-outs).
    ConnSocket accept();
    void close() { fd_.reset(); }

private:
    friend ListenSocket listen_loopback(std::uint16_t, int, SockErr*);
    UniqueFd fd_;
};

// One thread's wait for connections on a listener it shares with others: a
// new connection wakes one of the waiting threads, not all of them, so
// threads that take connections for themselves wake no idle neighbours.
// The listener must outlive the waiter.
class ListenWaiter {
public:
    ListenWaiter() = default;
    explicit ListenWaiter(const ListenSocket& listener);
    bool valid() const { return ep_.ok(); }
    // True when a connection may be waiting within timeout_ms; it may still
    // be gone (taken by another thread) when accept() is called.
    bool wait(int timeout_ms);

private:
    UniqueFd ep_;
};

// Listens on 127.0.0.1 at port (0: the system picks one). Invalid on failure,
// with *err telling why (addr_in_use when the port is taken).
ListenSocket listen_loopback(std::uint16_t port, int backlog, SockErr* err = nullptr);

}  // namespace qvplat
