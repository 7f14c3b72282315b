/*
 * Parses Start and Stop requests and decides, by comparing counters, which of them still apply.
 * Each spawn stores the current stop_count as spawn_epoch, so the two being equal means that no
 * Stop has been counted since that spawn. check_start only judges; note_spawn must follow a
 * successful spawn, and take_stop changes the counters and the ring at once. A Stop with an op id
 * stays pending until mark_done, which lets a repeated request get an answer that fits the first
 * one.
 */
#include "tray/supervise/spawn_ledger.h"

#include "common/json/json_fields.h"

namespace qv {
namespace {

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// "tray_run" absent, or equal to this run's id.
bool tray_run_matches(std::string_view body, std::string_view tray_run) {
    // A body that doesn't name a run is accepted; one that names another run, or an empty one, is
    // not, unless this run's id is the same text.
    if (!contains(body, "\"tray_run\"")) return true;
    return json_field_str_full(body, "tray_run") == tray_run;
}

}  // namespace

StartRequest parse_start_request(std::string_view body, std::string_view tray_run, bool watchdog_restart,
                                 bool resume, std::uint64_t restart_spawn) {
    StartRequest r;
    if (watchdog_restart)
        r.kind = StartKind::restart;
    else if (resume)
        r.kind = StartKind::resume;
    else if (contains(body, "\"stop_gen\""))
        r.kind = StartKind::app_button;
    const std::int64_t g = json_field_int(body, "stop_gen");
    r.has_stop_gen = r.kind == StartKind::app_button && g >= 0;
    r.stop_gen = g > 0 ? static_cast<std::uint64_t>(g) : 0;
    r.tray_run_ok = tray_run_matches(body, tray_run);
    r.restart_spawn = r.kind == StartKind::restart ? restart_spawn : 0;
    return r;
}

bool valid_op_id(std::string_view op) {
    if (op.empty() || op.size() > 40) return false;
    for (char c : op) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

StopRequest parse_stop_request(std::string_view body, std::string_view tray_run) {
    StopRequest r;
    std::string op = json_field_str(body, "op");
    if (valid_op_id(op)) r.op = std::move(op);
    const std::int64_t g = json_field_int(body, "stop_gen");
    r.has_stop_gen = contains(body, "\"stop_gen\"") && g >= 0;
    r.stop_gen = g > 0 ? static_cast<std::uint64_t>(g) : 0;
    r.tray_run_ok = tray_run_matches(body, tray_run);
    const std::int64_t e = json_field_int(body, "expect");
    r.expect = e >= 1 ? static_cast<std::uint64_t>(e) : 0;
    r.everything = json_field_int(body, "everything") == 1;
    // Counts of another tray run mean nothing here. Without an op the Stop goes on as one that
    // carries no count, so take_stop can still act on it.
    if (!r.tray_run_ok && r.op.empty()) r.has_stop_gen = false;
    return r;
}

// The request's own validity comes before liveness, so an outdated Start is refused even if a
// sender runs. With stop_count 3, an app button carrying stop_gen 2 is canceled.
int SpawnLedger::check_start(const StartRequest& r, Liveness liveness) const {
    if (r.kind == StartKind::restart && (!restartable || r.restart_spawn == 0 || r.restart_spawn != spawn))
        return start_stale;
    if (r.kind == StartKind::app_button && (!r.tray_run_ok || !r.has_stop_gen || r.stop_gen != stop_count))
        return start_canceled;
    if (liveness == Liveness::unknown) return start_unknown;
    if (liveness == Liveness::alive) return spawn_epoch == stop_count ? start_running : start_stopping;
    return start_go;
}

std::uint64_t SpawnLedger::note_spawn(std::string_view body, bool restartable_now) {
    // Numbers start at 1, which leaves 0 free to mean no spawn in restart_spawn and expect.
    ++spawn;
    spawn_epoch = stop_count;
    restartable = restartable_now;
    restart_body = restartable_now ? std::string(body) : std::string();
    return spawn;
}

// A late cancellation must not take away the restart of a newer spawn, so the number has to be the
// latest one.
bool SpawnLedger::forget_restart_of(std::uint64_t n) {
    if (n != spawn) return false;
    forget_restart();
    return true;
}

void SpawnLedger::forget_restart() {
    restartable = false;
    restart_body.clear();
}

void SpawnLedger::remember_op(const StopRequest& r, std::uint64_t count, std::uint64_t target, StopOpState state) {
    // Past 32 entries the oldest is dropped, and a repeat of that op is then handled as a new
    // Stop.
    stop_ops.push_back(StopOp{r.op, count, target, state});
    while (stop_ops.size() > stop_ops_max) stop_ops.pop_front();
}

StopTake SpawnLedger::take_stop(const StopRequest& r) {
    if (!r.op.empty()) {
        if (!r.tray_run_ok) return {StopKind::stale_run, stop_count, 0, false};
        for (StopOp& e : stop_ops) {
            if (e.op != r.op) continue;
            // The repeat belongs to an earlier spawn, so it must not stop the sender that runs
            // now.
            if (e.target != spawn) {
                if (e.state == StopOpState::pending) e.state = StopOpState::superseded;
                return {StopKind::superseded, e.stop_count, e.target, false};
            }
            if (e.state == StopOpState::done) return {StopKind::dup, e.stop_count, e.target, false};
            forget_restart();
            return {StopKind::again, e.stop_count, e.target, false};
        }
    }
    // The caller meant a particular spawn that is no longer the latest; 0 means it named none.
    if (r.expect != 0 && r.expect != spawn) {
        if (!r.op.empty()) remember_op(r, stop_count, r.expect, StopOpState::superseded);
        return {StopKind::superseded, stop_count, r.expect, false};
    }
    // The Stop was pressed before another Stop was counted. With stop_count 5 and spawn_epoch 4,
    // stop_gen 3 predates the spawn and is superseded, while stop_gen 4 applies to it and is taken
    // as overtaken, without raising the count again.
    if (r.has_stop_gen && r.tray_run_ok && r.stop_gen < stop_count) {
        if (r.stop_gen < spawn_epoch) {
            if (!r.op.empty()) remember_op(r, stop_count, 0, StopOpState::superseded);
            return {StopKind::superseded, stop_count, 0, false};
        }
        forget_restart();
        if (!r.op.empty()) remember_op(r, stop_count, spawn, StopOpState::pending);
        return {StopKind::now, stop_count, spawn, true};
    }
    // Raising the count makes app-button Starts that carry the old one fail check_start, and makes
    // a sender still alive read as stopping instead of running.
    ++stop_count;
    forget_restart();
    if (!r.op.empty()) remember_op(r, stop_count, spawn, StopOpState::pending);
    return {StopKind::now, stop_count, spawn, false};
}

void SpawnLedger::mark_done(std::string_view op) {
    if (op.empty()) return;
    for (StopOp& e : stop_ops)
        if (e.op == op && e.state == StopOpState::pending) e.state = StopOpState::done;
}

std::vector<qvweb::StopAck> SpawnLedger::acks() const {
    std::vector<qvweb::StopAck> out;
    for (const StopOp& e : stop_ops)
        if (e.state != StopOpState::pending) out.push_back({e.op, e.stop_count, e.target, static_cast<int>(e.state)});
    return out;
}

std::string stop_tail(const StopTake& take, std::string_view tray_run, std::string_view op) {
    std::string s = ",\"stop_gen\":" + std::to_string(take.stop_count) + ",\"tray_run\":\"" + std::string(tray_run) +
                    "\",\"target\":" + std::to_string(take.target);
    if (!op.empty()) s += ",\"stop_op\":\"" + std::string(op) + "\"";
    if (take.overtaken) s += ",\"overtaken\":1";
    return s;
}

}  // namespace qv
