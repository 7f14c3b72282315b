#pragma once
// One TCP connection of the control link, carrying newline-delimited lines.
// This side always connects; the Streaming PC listens.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/net/sockets.h"

namespace qvlink {

struct Conn {
    qvplat::Socket sock;        // invalid while closed
    std::string rbuf;           // bytes received and not yet returned as a line
    std::uint32_t peer_addr = 0;  // IPv4, host byte order, set by a successful connect
    std::uint8_t refused = 0;   // the last connect failed because the peer refused it

    // Opens a connection to an allowed address (see is_link_address). Closes
    // any earlier connection first and drops the bytes it left unread. On
    // success the socket is blocking and peer_addr is set. A failed connect
    // leaves the socket closed; refused tells a refusal from a time-out.
    bool connect(const std::string& host, int port, int timeout_ms);
    // Sends 1 to 131072 bytes followed by a line feed.
    bool send_line(std::string_view line);
    // The next complete line without its line feed (a carriage return stays).
    bool recv_line(std::string& out, int timeout_ms);
};

// Closes the socket when valid and marks it invalid. A Conn's receive buffer
// keeps its bytes.
void close_socket(qvplat::Socket& s);

// The one further IPv4 address (host order) that Conn::connect accepts beside
// private and loopback ones; 0 = none. Nothing in this system sets it.
extern std::atomic<std::uint32_t> accepted_cloud_ip;

// True for 127.0.0.0/8, 100.64.0.0/10, 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_link_address(std::uint32_t addr);

// True for the private ranges 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_private_address(std::uint32_t addr);

// A key naming the address's network: the /24 network in the upper bits and,
// as its lowest bit, 1 for the private ranges above. Callers rely on bit 0 only.
std::uint64_t ipv4_net_key(std::uint32_t addr);

}  // namespace qvlink
