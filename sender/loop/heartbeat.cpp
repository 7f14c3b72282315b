/*
 * Reports the sender's progress to standard error about once a second and ends the process with
 * code 9 once a time limit has passed. The loop body takes its clock, sleep, output and exit from
 * HeartbeatHooks, and start_heartbeat runs it on a detached thread with the real ones. The global
 * atomics are how other threads pass it their state. Separately, Ticker runs a callback on a
 * thread it owns, with running_ as the stop signal, and the last functions convert clock readings.
 */
#include "sender/loop/heartbeat.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/time.h"
#include "platform/system/clock.h"
#include "platform/process/process.h"
#include "platform/process/thread_start.h"

namespace qvsend {

std::atomic<const char*> g_hb_step{"init"};
std::atomic<std::int64_t> g_loops{0};
std::atomic<std::int64_t> g_frames_sent{0};
std::atomic<std::int64_t> g_frames_captured{0};

// A run of 60 seconds gives 70, so a normal stop has ten seconds to finish. The result 0 means no
// watchdog to heartbeat_loop.
double watchdog_limit(double seconds, bool test_window) {
    if (seconds > 0) return seconds + 10.0;
    return test_window ? 30.0 : 0.0;
}

HeartbeatHooks HeartbeatHooks::real() {
    return {[] { return qv::now_seconds(); },
            [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
            [](const std::string& line) {
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
            },
            [](int code) {
                std::fflush(stderr);
                qvplat::exit_process(static_cast<std::uint32_t>(code));
            }};
}

void heartbeat_loop(double limit, bool quiet, const HeartbeatHooks& hooks) {
    const double start = hooks.now();
    char buf[256];
    for (long long n = 1;; ++n) {
        hooks.sleep_ms(1000);
        if (!quiet) {
            std::snprintf(buf, sizeof buf, "[hb] %2llds step=%s loops=%lld sent=%lld captured=%lld\n", n,
                          g_hb_step.load(), static_cast<long long>(g_loops.load()),
                          static_cast<long long>(g_frames_sent.load()), static_cast<long long>(g_frames_captured.load()));
            hooks.err(buf);
        }
        // The limit is tested only after each sleep, so the exit can come about a second after it.
        // With a limit of 0 the loop has no way out and lasts as long as the process.
        if (limit > 0 && hooks.now() - start > limit) break;
    }
    std::snprintf(buf, sizeof buf, "WATCHDOG: no clean stop after %.0f s, stuck at step=%s - exiting\n", limit,
                  g_hb_step.load());
    hooks.err(buf);
    hooks.exit(9);
}

bool start_heartbeat(double limit, bool quiet) {
    return qvplat::start_detached_thread("heartbeat", [limit, quiet] {
        heartbeat_loop(limit, quiet, HeartbeatHooks::real());
    });
}

Ticker::Ticker(std::function<void()> callback, std::uint32_t period_ms)
    : callback_(std::move(callback)), period_ms_(period_ms) {
    thread_ = qvplat::start_thread("ticker", [this] {
        callback_();
        std::uint32_t elapsed = 0;
        while (running_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            elapsed += 25;
            // Only the sleeps are counted, not the time the callback takes, so a slow callback
            // stretches the period. Periods round up to the poll: 30 ms fires after 50. The flag
            // is read again because a stop may arrive during the sleep.
            if (elapsed >= period_ms_ && running_.load()) {
                elapsed = 0;
                callback_();
            }
        }
    });
}

Ticker::~Ticker() {
    running_.store(false);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // never join oneself
        else thread_.join();
    }
}

void Ticker::stop() {
    running_.store(false);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread_.join();
}

void delete_ticker(std::unique_ptr<Ticker>& t) {
    if (!t) return;
    // The thread must have ended before the object goes, since its lambda uses the members through
    // this.
    t->stop();
    t.reset();
}

std::int64_t unix_ms_from_file_time(std::uint64_t file_time) {
    // File time 116444736000000000 gives 0, the start of 1970. The subtraction is signed, so
    // earlier times come out negative.
    return static_cast<std::int64_t>(file_time / 10000) - 11644473600000LL;
}

std::int64_t unix_ms_now() { return unix_ms_from_file_time(qvplat::file_time_now()); }

std::int64_t frame_index_at(double now, double start, double fps) {
    // At 60 fps, 1.02 s gives 61.2 and so frame 61. Floor rather than truncation makes a time just
    // before start frame -1, not 0.
    return static_cast<std::int64_t>(std::floor((now - start) * fps));
}

}  // namespace qvsend
