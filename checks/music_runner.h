#pragma once
// The Music check: a guided run of about 30 seconds in which the Streaming PC
// listens to the OBS tracks while the user plays and pauses music on request,
// then says track by track whether the music reaches the stream, stays off
// the VOD and off the recording tracks that must have none.
//
// One runner per process. Its run thread carries prepare, start and five
// samples (steps 0-4) over the runner's check link; a watchdog thread keeps a
// finished result's "stale" text current and then tries to cancel that check
// on the Streaming PC. Every hook is called without the runner's lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "checks/check_link.h"
#include "checks/check_msgs.h"
#include "checks/music_lines.h"
#include "tray/sound/music_evidence.h"

namespace qvmcrun {

struct Hooks {
    qvchecks::LinkHooks link;  // connect, send_and_wait, close, sleep_ms, next_request_id required
    std::function<void(int step, const std::string& text)> notice;
    std::function<Evidence()> evidence;
    std::function<bool()> music_playing;
    std::function<bool(const std::string& request)> link_probe;
};

class Runner {
public:
    // stop: the runners' shared stop flag (set at shutdown); the watchdog ends on it.
    Runner(Hooks hooks, std::uint32_t marks, std::atomic<bool>* stop);
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner();

    // A start on the caller's thread: "" when a run was started, else the
    // refusal text (the state then shows it too, unless a run is under way).
    std::string start(const std::string& gate_word, const std::string& gate_note);
    // Asks the run to end early; noticed within one 250 ms wait round.
    void cancel() { cancel_requested_.store(true); }
    bool running();

    std::string status_json();
    std::uint32_t marks();
    void set_marks(std::uint32_t value);  // keeps the low 6 bits

    // Ends the run in the error state with the text.
    void fail(const std::string& text);
    // Sets the stale text when the finished result is out of date.
    void mark_stale();
    // One watchdog round after its wait.
    void watchdog_round();

    // Shutdown: whether the run thread and the watchdog have ended, and then
    // joining those that have and detaching the others.
    bool threads_finished() const { return run_finished_.load() && watchdog_finished_.load(); }
    void join_or_detach();

    // Under the lock; a refusal returns its text (steps of start).
    std::string begin(const std::string& gate_word, const std::string& gate_note, std::uint32_t marks);
    // The run itself, on the run thread.
    void run();

private:
    bool ask(const std::string& request, qvchecks::MusicCheckResult& result);
    void cancel_check(std::uint32_t id);
    std::string run_steps();
    void finish(const std::string& word, const std::string& text, const std::string& reason);
    std::string code_error(int code, bool at_start);
    void set_step(int step, const std::string& text);
    void watchdog();

    Hooks hooks_;
    std::atomic<bool>* stop_;

    std::mutex mutex_;
    bool running_ = false;
    std::atomic<bool> cancel_requested_{false};
    qvchecks::MusicCheckReport report_;
    std::string state_ = "idle";
    std::string text_;
    std::string reason_;
    std::string pending_reason_;
    bool first_request_ = true;
    int step_ = 0;
    Evidence baseline_;
    bool gaming_source_ = false;
    std::int32_t run_count_ = 0;
    std::string stale_;
    std::uint32_t last_check_id_ = 0;
    std::int32_t cancel_tries_ = 0;
    std::uint32_t marks_ = 0;

    // The run thread and the watchdog (at most one of each).
    std::mutex threads_mutex_;
    std::thread run_thread_;
    std::thread watchdog_thread_;
    bool watchdog_started_ = false;
    std::atomic<bool> run_finished_{true};
    std::atomic<bool> watchdog_finished_{true};
};

}  // namespace qvmcrun
