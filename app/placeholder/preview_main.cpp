// Stand-in for the preview role until the preview process lands (then this
// file goes).
#include <cstdio>

#include "app/roles.h"

namespace qv {

int preview_main(int, char**) {
    std::puts("quorvane: the preview role (preview_main) is not built yet");
    return 1;
}

}  // namespace qv
