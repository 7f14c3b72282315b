#pragma once
// Timing services of the sender: the heartbeat line each second with its
// watchdog, the ticker that calls a function at a fixed period on its own
// thread, and two clock functions.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qvsend {

// What the heartbeat reads: the main loop's current step (a constant text)
// and its counters.
extern std::atomic<const char*> g_hb_step;
extern std::atomic<std::int64_t> g_loops;
extern std::atomic<std::int64_t> g_frames_sent;
extern std::atomic<std::int64_t> g_frames_captured;

// The watchdog limit: --seconds + 10 when above 0, else 30 for the test
// window, else 0 (none).
double watchdog_limit(double seconds, bool test_window);
// The heartbeat runs unless it is quiet and has no watchdog.
inline bool heartbeat_wanted(bool quiet, double limit) { return !quiet || limit > 0; }

struct HeartbeatHooks {
    std::function<double()> now;            // performance-counter seconds
    std::function<void(int)> sleep_ms;
    std::function<void(const std::string&)> err;  // a line for standard error
    std::function<void(int)> exit;          // ends the process; returns only in tests
    static HeartbeatHooks real();
};

// The heartbeat and watchdog body; returns after the watchdog's exit call
// (which in the real process does not return).
void heartbeat_loop(double limit, bool quiet, const HeartbeatHooks& hooks);
// Starts it detached with the real clock and exit; false when no thread.
bool start_heartbeat(double limit, bool quiet);

// Calls the callback at once, then every period on 25 ms polls until stopped.
class Ticker {
public:
    Ticker(std::function<void()> callback, std::uint32_t period_ms);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    // Clears running and joins; joining from the ticker's own thread throws.
    void stop();

private:
    std::function<void()> callback_;
    std::uint32_t period_ms_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Stops and frees a ticker; nothing for none.
void delete_ticker(std::unique_ptr<Ticker>& t);

// Unix milliseconds from a file time (100 ns units since 1601).
std::int64_t unix_ms_from_file_time(std::uint64_t file_time);
std::int64_t unix_ms_now();
// floor((now - start) * fps).
std::int64_t frame_index_at(double now, double start, double fps);

}  // namespace qvsend
