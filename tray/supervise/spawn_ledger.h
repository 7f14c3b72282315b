#pragma once
// The spawn ledger of one tray run: how many Stops and sender spawns it
// counted, the Stop count at the last spawn, whether the supervisor may
// restart the last sender (and with which Start body), and the ring of recent
// Stop operations. Plain data; callers hold the tray main lock.
//
// The Stop count is what the local API calls "stop_gen"; it is not the stop
// generation of "sender-stop-gen.txt" (tray/resume/stop_gen.h).
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/liveness_state.h"
#include "web/api_slots.h"

namespace qv {

inline constexpr std::size_t stop_ops_max = 32;

// Kinds of a Start.
enum class StartKind { plain = 0, app_button = 1, restart = 2, resume = 3 };

struct StartRequest {
    StartKind kind = StartKind::plain;
    bool has_stop_gen = false;
    std::uint64_t stop_gen = 0;
    bool tray_run_ok = true;
    std::uint64_t restart_spawn = 0;
};
StartRequest parse_start_request(std::string_view body, std::string_view tray_run, bool watchdog_restart,
                                 bool resume, std::uint64_t restart_spawn);

// check_start answers.
enum StartCheck { start_go = 0, start_running = 1, start_canceled = 2, start_stale = 3, start_unknown = 4,
                  start_stopping = 5 };

struct StopRequest {
    std::string op;
    bool has_stop_gen = false;
    std::uint64_t stop_gen = 0;
    bool tray_run_ok = true;
    std::uint64_t expect = 0;
    bool everything = false;
};
StopRequest parse_stop_request(std::string_view body, std::string_view tray_run);
bool valid_op_id(std::string_view op);

enum class StopOpState { pending = 0, done = 1, superseded = 2 };

struct StopOp {
    std::string op;
    std::uint64_t stop_count = 0;
    std::uint64_t target = 0;
    StopOpState state = StopOpState::pending;
};

enum class StopKind { now = 0, again = 1, dup = 2, superseded = 3, stale_run = 4 };

struct StopTake {
    StopKind kind = StopKind::now;
    std::uint64_t stop_count = 0;
    std::uint64_t target = 0;
    bool overtaken = false;
};

struct SpawnLedger {
    std::uint64_t stop_count = 0;
    std::uint64_t spawn = 0;
    std::uint64_t spawn_epoch = 0;  // stop_count at the last spawn
    bool restartable = false;
    std::string restart_body;
    std::deque<StopOp> stop_ops;  // oldest first

    int check_start(const StartRequest& request, Liveness liveness) const;
    std::uint64_t note_spawn(std::string_view body, bool restartable_now);
    bool forget_restart_of(std::uint64_t n);
    void forget_restart();

    StopTake take_stop(const StopRequest& request);
    void remember_op(const StopRequest& request, std::uint64_t count, std::uint64_t target, StopOpState state);
    // Every pending entry of that op becomes done (an ok reply of its Stop).
    void mark_done(std::string_view op);
    // The entries the state document lists (all but pending ones), oldest first.
    std::vector<qvweb::StopAck> acks() const;
};

// The members every Stop reply ends with.
std::string stop_tail(const StopTake& take, std::string_view tray_run, std::string_view op);

}  // namespace qv
