#pragma once
// A world for control-link tests: a private data folder, a simulated machine
// (for the LinkV4 switch), and a fresh pairing the stand-in peer knows.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "link/conn.h"
#include "link/pairing.h"
#include "link/session.h"
#include "peer/peer.h"
#include "platform/sim/control.h"
#include "tests/link/support/pair_env.h"

namespace qvtest {

class LinkEnv {
public:
    LinkEnv();
    ~LinkEnv();

    // Points the pairing at host:port.
    void target(const std::string& host, int port);
    // Starts peer on addr with the pairing's secret, and points the pairing at it.
    void serve(qvpeer::Peer& peer, const std::string& addr = "127.0.0.1");
    // LinkV4: nullopt deletes the value.
    void set_link_v4(std::optional<std::uint32_t> value);
    // Pins the wall clock (nullopt: the real clock).
    void pin_clock(std::optional<std::int64_t> unix_s);

    PairEnv files;
    qvplat::sim::TempMachine machine;
    std::array<std::uint8_t, 32> secret{};
    qvlink::Pairing pairing;
};

// One request/answer on an open session: seals request, sends it and opens
// the answer. Empty when any step fails.
std::string ask(qvlink::Conn& conn, qvlink::Sess& sess, const std::string& request, int timeout_ms = 3000);

}  // namespace qvtest
