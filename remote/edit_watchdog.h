#pragma once
// The edit link's idle watchdog: a joinable thread that runs Play::idle_tick
// once a period. Build it after the Play it watches and destroy it first:
// the destructor wakes the thread at once and joins it, so no tick ever
// touches a Play (or link) that is being destroyed.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "remote/edit_play.h"

namespace qvedplay {

class IdleWatchdog {
public:
    // Starts the thread; throws std::system_error when it cannot.
    explicit IdleWatchdog(Play& play, std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    ~IdleWatchdog();
    IdleWatchdog(const IdleWatchdog&) = delete;
    IdleWatchdog& operator=(const IdleWatchdog&) = delete;

    // Ends and joins the thread (idempotent).
    void stop();

private:
    void run();

    Play& play_;
    std::chrono::milliseconds period_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qvedplay
