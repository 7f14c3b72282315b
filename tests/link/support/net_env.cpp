/*
 * Reports the private namespace only when QV_IN_NETNS is exactly "1"; unset counts as no.
 */
#include "tests/link/support/net_env.h"

#include <cstdlib>
#include <cstring>

namespace qvtest {

bool in_private_netns() {
    const char* v = std::getenv("QV_IN_NETNS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace qvtest
