// Stand-in for the sender role until the sender lands (then this file goes).
#include <cstdio>

#include "app/roles.h"

namespace qv {

int run(int, char**) {
    std::puts("quorvane: the sender role (run) is not built yet");
    return 1;
}

}  // namespace qv
