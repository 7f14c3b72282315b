/*
 * Turns SIGTERM and SIGINT into a plain callback on a dedicated waiting thread, which then ends
 * the process through exit_process.
 */
#include "platform/process/session_end.h"

#include <signal.h>

#include "platform/process/process.h"
#include "platform/process/thread_start.h"

namespace qvplat {

bool watch_session_end(std::function<void()> on_end) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before the thread starts, since it inherits this mask and sigwait needs both signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const bool started = start_detached_thread("session-end", [set, on_end = std::move(on_end)] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        if (on_end) on_end();
        exit_process(0);
    });
    if (!started) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return started;
}

}  // namespace qvplat
