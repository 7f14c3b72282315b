#pragma once
// Stream Test: while the user plays, the Streaming PC watches the incoming
// feed and reads OBS's settings for about half a minute; the answer becomes
// verdict lines, and the last five verdicts are kept.
//
// One runner per process; one run thread at a time carries prepare, start,
// a sample every two seconds (12 to 20 of them) and a closing cancel over the
// runner's check link. Every hook is called without the runner's lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checks/check_link.h"
#include "checks/check_msgs.h"
#include "checks/stream_eval.h"
#include "checks/stream_history.h"

namespace qvstrun {

struct Hooks {
    qvchecks::LinkHooks link;  // connect, send_and_wait, close, sleep_ms, next_request_id required
    std::function<std::string()> read_history;
    std::function<void(const std::string& text)> write_history;
    std::function<std::uint64_t()> unix_now;
};

class Runner {
public:
    explicit Runner(Hooks hooks);
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner();

    // A start on the caller's thread: "" when a run was started, else the
    // error text (the state shows it too, unless a run is under way).
    std::string start(const std::string& gate_word, const std::string& gate_note);
    void cancel() { cancel_.store(true); }
    bool running();

    std::string status_json();

    // Ends the run in the error state with the text.
    void fail(const std::string& text);

    // Shutdown: whether the run thread has ended; then join it or let it go.
    bool thread_finished() const { return finished_.load(); }
    void join_or_detach();

    // The gate and the lock step of a start; false with the error text.
    bool begin(const std::string& gate_word, const std::string& gate_note, std::string& error);
    // The run itself, on the run thread.
    void run();

    // Texts of the Streaming PC's result codes; at_start for the answer to check.start.
    static std::string code_text(int code, bool at_start);

private:
    bool ask(const std::string& request, qvchecks::StreamCheckResult& result);
    void cancel_check(std::uint32_t id);
    std::string run_test();
    void set_state(const std::string& state, const std::string& text);  // lock held
    void set_progress(const std::string& state, const std::string& text);
    void finish(const std::string& state, const std::string& text, const std::string& reason);

    Hooks hooks_;
    std::mutex mutex_;
    bool running_ = false;
    std::atomic<bool> cancel_{false};
    qvchecks::StreamTestResult result_;
    std::vector<qvchecks::HistoryEntry> history_;
    std::string state_ = "idle";
    std::string text_;
    std::string reason_;
    std::string failure_reason_;
    bool first_request_ = true;

    std::mutex threads_mutex_;
    std::thread run_thread_;
    std::atomic<bool> finished_{true};
};

}  // namespace qvstrun
