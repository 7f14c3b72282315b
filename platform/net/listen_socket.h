#pragma once
// The server side of TCP on the loopback address: a listener that holds its
// port exclusively (no address reuse, so a second process cannot bind the
// same port beside it) and accepted connections with millisecond time-outs.
// Waits use poll(), which has no limit on descriptor numbers.
#include <cstddef>
#include <cstdint>
#include <vector>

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
    // What the peer sent that is there now, without waiting: the count, 0
    // when the peer closed, -1 when nothing is there or on an error.
    long recv_now(void* data, std::size_t len);
    // What the socket takes now without waiting (never raises SIGPIPE): the
    // count, possibly short or 0; -1 on an error.
    long send_now(const void* data, std::size_t len);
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

// Waits at most timeout_ms until the listener (when given) has a connection
// waiting or one of the sockets has bytes to read or was closed by its peer.
// ready[i] is set for each such socket; the result tells whether the
// listener is ready.
bool wait_readable(const ListenSocket* listener, const std::vector<const ConnSocket*>& sockets,
                   std::vector<bool>& ready, int timeout_ms);

// Listens on 127.0.0.1 at port (0: the system picks one). Invalid on failure,
// with *err telling why (addr_in_use when the port is taken).
ListenSocket listen_loopback(std::uint16_t port, int backlog, SockErr* err = nullptr);

}  // namespace qvplat
