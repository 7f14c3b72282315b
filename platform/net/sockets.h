#pragma once
// This folder is the network service: TCP sockets, the loopback listener and
// HTTPS to the hosted services.
//
// TCP sockets of the platform. Addresses are IPv4 in host byte order.
// Errors keep the kinds the product branches on (the Winsock meanings):
// a refused connect is "refused", a connect that gets no answer times out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvplat {

enum class SockErr {
    ok = 0,
    would_block,   // WSAEWOULDBLOCK: a non-blocking operation is in progress
    refused,       // WSAECONNREFUSED
    timed_out,     // WSAETIMEDOUT
    unreachable,   // WSAENETUNREACH / WSAEHOSTUNREACH
    reset,         // WSAECONNRESET / WSAECONNABORTED
    not_socket,    // WSAENOTSOCK: no valid socket
    addr_in_use,   // WSAEADDRINUSE
    addr_not_available, // WSAEADDRNOTAVAIL
    resolve_failed, // WSAHOST_NOT_FOUND and other resolver errors
    failed,        // any other error
};

const char* sock_err_text(SockErr e);

struct ConnectWait;

// Owner of one socket handle; closes it when destroyed.
class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(Socket&& o) noexcept;
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return fd_ >= 0; }
    void close();
    int native() const { return fd_; }

private:
    friend Socket tcp_socket(SockErr*);
    friend SockErr connect_start(Socket&, std::uint32_t, std::uint16_t);
    friend ConnectWait wait_connect(Socket&, int);
    friend Socket accept_conn(Socket&, int, std::uint32_t*, SockErr*);
    friend Socket listen_tcp(std::uint32_t, std::uint16_t, int, SockErr*);
    explicit Socket(int fd) : fd_(fd) {}
    int fd_ = -1;
    int pending_error_ = 0;  // a connect failure the system reported at once
};

// Resolves host (name or dotted address) to IPv4 stream addresses, in the
// resolver's order. The port is passed to the resolver as its decimal text.
bool resolve_ipv4(const std::string& host, int port, std::vector<std::uint32_t>& out, SockErr* err = nullptr);

// Dotted text of an IPv4 address; true when text is exactly a dotted IPv4 address.
std::string ipv4_text(std::uint32_t addr);
bool parse_ipv4(const std::string& text, std::uint32_t& out);

Socket tcp_socket(SockErr* err = nullptr);
bool set_nonblocking(Socket& s, bool on);

// Starts a connect. On a non-blocking socket the answer is would_block while
// the connect is in progress; its result is then collected by wait_connect.
SockErr connect_start(Socket& s, std::uint32_t addr, std::uint16_t port);

// Waits for a connect in progress, in the shape of a select() on the write and
// exception sets: ready counts the sets the socket is in; a connect that
// failed (refused, unreachable, ...) shows in the exception set only, with
// its error kind, never as writable.
struct ConnectWait {
    int ready = 0;
    bool writable = false;
    bool failed = false;
    SockErr error = SockErr::ok;
};
ConnectWait wait_connect(Socket& s, int timeout_ms);

bool set_send_timeout(Socket& s, int ms);
bool set_recv_timeout(Socket& s, int ms);

// One send (never raises SIGPIPE) or one receive. The answer is the byte
// count, or -1 with *err set. recv_some answers 0 when the peer closed.
long send_some(Socket& s, const void* data, std::size_t len, SockErr* err = nullptr);
long recv_some(Socket& s, void* data, std::size_t len, SockErr* err = nullptr);
// send_some until every byte is sent; false when a send fails or sends
// nothing. The socket's send time-out (set_send_timeout) is one deadline for
// the whole call, however many sends it takes.
bool send_all(Socket& s, const void* data, std::size_t len);

// Waits until the socket has bytes to read (or the peer closed); false on time-out.
bool wait_readable(Socket& s, int timeout_ms);

// Listening side (used by the test peers). A port of 0 picks a free one.
Socket listen_tcp(std::uint32_t addr, std::uint16_t port, int backlog, SockErr* err = nullptr);
std::uint16_t local_port(const Socket& s);
// Waits up to timeout_ms (-1: forever) for a connection.
Socket accept_conn(Socket& listener, int timeout_ms, std::uint32_t* peer_addr = nullptr, SockErr* err = nullptr);
// Ends both directions so that a thread blocked on the socket returns.
void shutdown_both(Socket& s);

// Number of sockets this process created so far (for tests that check that
// nothing was opened).
std::uint64_t sockets_created();

}  // namespace qvplat
