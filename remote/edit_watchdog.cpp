/*
 * Runs the idle tick on its own thread, waiting on a condition variable between ticks so that
 * stop() can cut a wait short.
 */
#include "remote/edit_watchdog.h"

#include "platform/process/thread_start.h"

namespace qvedplay {

IdleWatchdog::IdleWatchdog(Play& play, std::chrono::milliseconds period) : play_(play), period_(period) {
    thread_ = qvplat::start_thread("edit-idle", [this] { run(); });
}

IdleWatchdog::~IdleWatchdog() { stop(); }

void IdleWatchdog::stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void IdleWatchdog::run() {
    std::unique_lock<std::mutex> lock(m_);
    while (!cv_.wait_for(lock, period_, [this] { return stopping_; })) {
        // The tick runs unlocked, so stop() can set the flag meanwhile; the next wait_for sees it
        // at once.
        lock.unlock();
        (void)play_.idle_tick();
        lock.lock();
    }
}

}  // namespace qvedplay
