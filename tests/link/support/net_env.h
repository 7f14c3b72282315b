#pragma once
// Socket tests that use addresses other than loopback run only inside the
// private network namespace of scripts/lib/netns, which puts the test
// addresses on its own loopback and routes 10.66.0.0/24 into a black hole.
#include <string>

namespace qvtest {

bool in_private_netns();

// Test addresses of that namespace.
inline const std::string lan_addr = "192.168.77.2";
inline const std::string lan_addr2 = "192.168.77.3";
inline const std::string remote_addr = "100.64.77.2";  // 100.64.0.0/10
inline const std::string black_hole = "10.66.0.2";     // never answers

}  // namespace qvtest

// Skips the current test unless it runs inside the private namespace.
#define QV_NEED_NETNS()                                                              \
    do {                                                                              \
        if (!qvtest::in_private_netns())                                              \
            GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)"; \
    } while (0)
