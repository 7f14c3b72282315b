/*
 * Empties the thread's queue without dispatching, and keeps draining after a WM_QUIT.
 */
#include "sender/loop/window_messages.h"

#include "platform/process/thread_messages.h"

namespace qvsend {

bool pump_window_messages() {
    bool quit = false;
    while (auto m = qvplat::peek_message())
        if (m->message == qvplat::wm_quit) quit = true;
    return quit;
}

}  // namespace qvsend
