#pragma once
// The sync window: a window that flashes white in the sync rhythm, with a
// 60 ms 1 kHz beep on every flash through a render device, for a set time.
// It checks a capture card (--card-sync, or the Streaming PC's request) or
// the sync of a whole-monitor capture (a self sync, on the captured monitor).
// One SyncFlash per sender; its thread owns the window and the beep.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/system/desktop.h"
#include "sender/status/sender_state.h"
#include "sender/start/settings.h"
#include "sender/status/shared_records.h"
#include "sender/media/sync_window.h"

namespace qvsend {

class SyncFlash;

// What the sync window's thread uses of its surroundings.
struct SyncFlashEnv {
    std::function<double()> now;                  // performance-counter seconds
    std::function<void(int ms)> sleep_ms;
    std::function<void(const std::string&)> out;  // standard output, flushed
    std::function<void(const std::string&)> err;  // standard error
    std::function<qvplat::ScreenRect(int number)> monitor_rect;
};
SyncFlashEnv default_sync_flash_env();

// The thread body: opens the window, flashes it for r's seconds or until
// the stop flag, counting the white flashes, then closes it.
void sync_flash_thread(SyncFlash& f, const SyncRequest& r);

class SyncFlash {
public:
    using Body = std::function<void(SyncFlash&, const SyncRequest&)>;
    explicit SyncFlash(Body body = sync_flash_thread);
    SyncFlash(const SyncFlash&) = delete;
    SyncFlash& operator=(const SyncFlash&) = delete;
    ~SyncFlash();

    // Runs the body on a new thread with the request, a self sync's seconds
    // clamped to 5..20 (20 when not above 0). Throws std::system_error when
    // no thread can be made (nothing then runs), std::logic_error while a
    // previous thread has not been joined by stop.
    void start(const SyncRequest& r);
    // Sets the stop flag and joins the thread when there is one. Called from
    // that thread it throws std::system_error (resource_deadlock_would_occur).
    // The caller clears the stop flag afterwards.
    void stop();

    std::atomic<bool> stop_asked{false};
    std::atomic<bool> running{false};  // from start until the body returns
    std::atomic<int> flashes{0};       // white flashes shown by the current thread
    std::string device_id;             // render device of the beep; empty: the default
    SyncFlashEnv env = default_sync_flash_env();

private:
    Body body_;
    std::mutex mu_;   // guards thread_
    std::thread thread_;
};

// The main loop's side: once a turn it serves the Streaming PC's sync stop
// and sync requests, and the guard over a running self sync.
struct SyncLoopSetup {
    bool card = false;           // capture-card mode: only capture-card requests
    bool monitor_found = false;  // a whole-monitor capture found its monitor at start-up
    int monitor = 0;             // that monitor's number (0 = main)
    SyncRequest card_request;    // the capture-card options (card, window, screen)
};

// The loop's setup from the command line and the start-up's monitor.
SyncLoopSetup sync_loop_setup(const SenderSettings& s, bool monitor_found);
// A capture-card sync: the capture-card options, 20 seconds.
SyncRequest card_sync_request(const SyncLoopSetup& setup);

class SyncLoop {
public:
    SyncLoop(SenderState& st, SyncFlash& flash, SyncLoopSetup setup, std::function<int()> anticheat_probe);
    // One turn at `now` (performance-counter seconds); the lines go out
    // through the sync window's env.
    void turn(double now);

private:
    void start(SyncRequest r);
    SenderState& st_;
    SyncFlash& flash_;
    SyncLoopSetup setup_;
    std::function<int()> probe_;
    SelfSyncGuard guard_;
};

}  // namespace qvsend
