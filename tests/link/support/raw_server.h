#pragma once
// A bare TCP listener for transport tests: accepts one client at a time and
// sends or reads raw bytes, so tests control exactly what reaches the link.
#include <cstdint>
#include <string>

#include "platform/net/sockets.h"

namespace qvtest {

class RawServer {
public:
    // Listens on addr (dotted) and a free port.
    explicit RawServer(const std::string& addr = "127.0.0.1");
    bool ok() const { return listener_.valid(); }
    int port() const { return port_; }

    bool accept(int timeout_ms = 3000);
    bool send(const std::string& bytes);
    // Reads until n bytes arrived (never more), the client closed, or the
    // time-out passed.
    std::string read(std::size_t n, int timeout_ms = 3000);
    // The next line without its line feed; false on time-out or close.
    bool read_line(std::string& line, int timeout_ms = 3000);
    void close_client() { client_.close(); }

private:
    qvplat::Socket listener_;
    qvplat::Socket client_;
    int port_ = 0;
    std::string pending_;  // bytes after the last line read_line returned
};

// Milliseconds on a monotonic clock.
std::int64_t mono_ms();

}  // namespace qvtest
