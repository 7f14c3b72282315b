// Stand-in for the tray role until the tray lands (then this file goes).
#include <cstdio>

#include "app/roles.h"

namespace qv {

int tray_main() {
    std::puts("quorvane: the tray role (tray_main) is not built yet");
    return 1;
}

}  // namespace qv
