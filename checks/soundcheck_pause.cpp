// Pause and resume of sending for the sound check: the clip may play only
// while this PC sends nothing, so the page's pause stops sending through the
// tray's own Stop, and sending starts again by itself once the clip no longer
// needs the silence.
#include <chrono>

#include "checks/soundcheck_net.h"
#include "checks/soundcheck_tray.h"
#include "common/files/atomic_write.h"
#include "tray/tray_print.h"

namespace qvsoundplay {
namespace {

constexpr std::int64_t play_window_ms = 20000;
constexpr std::int64_t resume_give_up_ms = 15000;
constexpr std::int64_t resume_settle_ms = 1000;

// Both numbers must match, so a stop seen by either counter makes the two snapshots differ.
bool same_stop(const SoundcheckSnapshot& a, const SoundcheckSnapshot& b) {
    return a.stop_count == b.stop_count && a.stop_gen == b.stop_gen;
}

// Cuts a flat JSON object into its members at the commas outside strings and
// outside nested objects and arrays.
std::vector<std::string_view> members_of(std::string_view body) {
    // The body must be one object with its braces as first and last character, since both are cut
    // off unseen. The views point into body. {"a":"x,y","b":[1,2]} gives two members, because
    // neither inner comma is at depth 0 outside a string.
    std::vector<std::string_view> out;
    if (body.size() < 2) return out;
    const std::string_view inner = body.substr(1, body.size() - 2);
    bool in_string = false, escaped = false;
    int depth = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= inner.size(); ++i) {
        // One step past the end acts as a comma, which closes the last member without extra code
        // after the loop.
        const char c = i < inner.size() ? inner[i] : ',';
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        else if (c == ',' && depth == 0) {
            if (i > from) out.push_back(inner.substr(from, i - from));
            from = i + 1;
        }
    }
    return out;
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string soundcheck_stop_text(const std::string& page, std::uint64_t stops, const std::string& tray_run,
                                 std::uint64_t spawns) {
    // The stop_gen sent here is the ledger's stop count, not the snapshot's stop_gen. The same
    // count is part of op, so a later pause from the same page gets a different op once the count
    // has moved.
    return "{\"op\":\"sc-" + page.substr(0, 24) + "-" + std::to_string(stops) + "\",\"stop_gen\":" +
           std::to_string(stops) + ",\"tray_run\":\"" + tray_run + "\",\"expect\":" + std::to_string(spawns) + "}";
}

std::string resume_start_body(std::string_view last_start, std::uint64_t stops_after, const std::string& tray_run) {
    std::string out = "{";
    for (std::string_view m : members_of(last_start)) {
        // stop_gen and tray_run are dropped because new values are added below. After a stop that
        // raised the count from 4 to 5, an old "stop_gen":4 is replaced by 5 and the other members
        // keep their order and text.
        if (starts(m, "\"stop_gen\"") || starts(m, "\"tray_run\"") || starts(m, "\"camera_press\"") ||
            starts(m, "\"cam_"))
            continue;  // a one-shot camera grant is never replayed
        out += m;
        out += ',';
    }
    // These two members always follow, so the comma after each copied member is never left
    // dangling.
    out += "\"stop_gen\":" + std::to_string(stops_after) + ",\"tray_run\":\"" + tray_run + "\"}";
    return out;
}

std::string soundcheck_paused_text(std::int64_t stop_gen, std::uint64_t time_ms) {
    return std::to_string(stop_gen) + " " + std::to_string(time_ms) + "\n";
}

bool write_soundcheck_paused(const std::filesystem::path& path, std::int64_t stop_gen, std::uint64_t time_ms) {
    if (qv::atomic_write(path, soundcheck_paused_text(stop_gen, time_ms))) return true;
    // Only a restart loses the pause: the file left from an earlier one names
    // an older stop generation, which the start ignores.
    qv::tray_print_err("soundcheck: could not write soundcheck-paused.txt; the pause will not survive a restart\n");
    return false;
}

// Works in three steps: decide and copy the facts under the main lock, stop without it, then take
// it again and check what the stop did. The answer is the page's state in each case, and status
// tells whether the stop went through.
std::string soundcheck_pause(Tray& tray, const std::string& page, int& status, const PauseEnv& env) {
    std::string stop_body, last_start, tray_run;
    std::uint64_t stops = 0;
    if (env.under_main_lock && env.stop) {
        env.under_main_lock([&](const TrayFacts& f) {
            if (!f.restartable || !tray.may_pause(page, f.snapshot)) return;
            last_start = f.last_start_body;
            stops = f.stop_count;
            tray_run = f.tray_run;
            stop_body = soundcheck_stop_text(page, f.stop_count, f.tray_run, f.spawns);
        });
    }
    // Still empty when the hooks are missing, nothing can be stopped or may_pause refused; then no
    // stop is sent.
    if (stop_body.empty()) {
        status = 409;
        return tray.soundcheck_json(page);
    }
    status = env.stop(stop_body);
    env.under_main_lock([&](const TrayFacts& f) {
        // The count must have risen by exactly one. From 4 it must be 5; a 6 means another stop
        // came in between, so the pause is not recorded and no automatic resume is prepared.
        if (status != 200 || !f.snapshot.idle || f.stop_count != stops + 1) return;
        tray.note_paused(resume_start_body(last_start, f.stop_count, tray_run), f.snapshot);
        if (env.save) env.save(f.snapshot.stop_gen);
    });
    return tray.soundcheck_json(page);
}

// Called under the main lock and then takes mu, which sets the order of the two locks. Sending may
// be paused only for the current page's ready clip, while the Sender runs and the pairing is still
// the one in facts.
bool Tray::may_pause(const std::string& page, const SoundcheckSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(mu);
    clip.tick(hooks_.now_ms());
    return !stopping && !current_page.empty() && page == current_page && clip.phase == ClipPhase::ready &&
           !snapshot.idle && !snapshot.sender_gone && !snapshot.kid.empty() && snapshot.kid == facts.kid;
}

void Tray::note_paused(const std::string& body, const SoundcheckSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    clip.play_failed = false;
    clip.play_window_end = hooks_.now_ms() + play_window_ms;
    // Two records are kept. pause_record and paused answer may_resume, while the resume_ fields
    // drive the automatic start in resume_check. Either can be dropped without the other.
    pause_record = snapshot;
    paused = true;
    // facts are moved to the state after the stop, since the lease loop passes them to the clip's
    // lease_update in its next cycle.
    facts.idle = snapshot.idle;
    facts.sender_gone = snapshot.sender_gone;
    facts.stop_count = snapshot.stop_count;
    facts.stop_gen = snapshot.stop_gen;
    resume_body = body;
    resume_guard = snapshot;
    resume_lease = clip.capture_lease;
    resume_kid = snapshot.kid;
    resume_wait_start = -1;
    cv.notify_all();
}

// True while the sound check's stop is still the last one and no automatic start is waiting or
// running. A mismatch ends the pause for good: recorded at count 5, a call with 6 clears it, and a
// later call with 5 is false too. A negative stop_gen is not compared.
bool Tray::may_resume(bool idle, std::uint64_t stop_count, std::int64_t stop_gen) {
    std::lock_guard<std::mutex> lock(mu);
    if (!paused) return false;
    if (!idle || stop_count != pause_record.stop_count || (stop_gen >= 0 && stop_gen != pause_record.stop_gen)) {
        paused = false;
        return false;
    }
    return resume_body.empty() && !resuming;
}

// Brings back only the record that may_resume reads. It sets no resume_body, so a restored pause
// does not start sending by itself.
void Tray::restore_pause(std::int64_t stop_gen, std::uint64_t stop_count) {
    std::lock_guard<std::mutex> lock(mu);
    pause_record = SoundcheckSnapshot{};
    pause_record.idle = true;
    pause_record.stop_count = stop_count;
    pause_record.stop_gen = stop_gen;
    paused = true;
}

void Tray::resume_check(bool health_ok, bool not_allowed, const Lease& lease) {
    if (!hooks_.take_snapshot) return;
    // Taken before mu to keep the order main lock, then mu. When the main lock is busy, this round
    // changes nothing and a later one tries again.
    const SoundcheckSnapshot s = hooks_.take_snapshot();
    if (!s.valid) return;
    std::unique_lock<std::mutex> lock(mu);
    const std::int64_t now = hooks_.now_ms();
    clip.tick(now);
    if (stopping || resume_body.empty()) return;
    // A new stop, sending that already began, another pairing or a different capture lease ends
    // the automatic resume. The lease is compared only after a good answer, because otherwise its
    // values are not from this round.
    if (not_allowed || s.kid != resume_kid || !s.idle || !same_stop(s, resume_guard) ||
        (health_ok && (lease.output != resume_lease.output || lease.grant != resume_lease.grant))) {
        resume_body.clear();  // the user decides about sending now
        return;
    }
    const bool needs_silence = clip.phase == ClipPhase::capturing ||
                               (clip.phase == ClipPhase::ready && !clip.play_failed) ||
                               clip.phase == ClipPhase::playing;
    // While the clip may still play, the clock is reset, so the 15 seconds count only from when
    // silence is no longer needed.
    if (needs_silence) {
        resume_wait_start = -1;
        return;
    }
    if (resume_wait_start == -1) resume_wait_start = now;
    if (now - resume_wait_start > resume_give_up_ms) {
        resume_body.clear();
        return;
    }
    // Besides the Sender being gone, the Streaming PC must report that the old feed has ended (bit
    // 0 clear). For a wait begun at 40000 the start can come from 41000 on, and the attempt is
    // given up after 55000.
    if (!s.sender_gone || !health_ok || (lease.media & 1u) != 0 || now - resume_wait_start < resume_settle_ms) return;
    const std::string body = std::move(resume_body);
    // A moved-from string has no promised content, and an empty resume_body is what marks that
    // nothing is waiting.
    resume_body.clear();
    // Takes over from the emptied resume_body during the start: mu is free meanwhile, and
    // may_resume still answers false.
    resuming = true;
    lock.unlock();
    if (hooks_.start_sending) hooks_.start_sending(body);
    lock.lock();
    resuming = false;
}

// Carries a waiting resume to its end without the lease loop, over a link of its own. It relies on
// resume_check to empty resume_body, by starting, dropping or giving up, and also leaves when a
// new capture begins.
void Tray::finish_resume(const std::string& kid) {
    std::unique_ptr<qvedplay::Link> link = link_for(kid);
    bool connected = false;
    while (true) {
        Lease lease;
        bool health_ok = false, not_allowed = false;
        if (!connected) {
            std::string why;
            connected = link->open(why);
        }
        if (connected) {
            std::int64_t request_time = 0;
            health_ok = soundcheck_health(*link, hooks_.now_ms, lease, request_time, not_allowed);
            if (!health_ok) connected = false;  // reconnect next cycle
        }
        // Called even without a connection, so the time limit and the checks of the tray's state
        // still apply.
        resume_check(health_ok, not_allowed, lease);
        std::unique_lock<std::mutex> lock(mu);
        if (stopping || resume_body.empty() || clip.phase == ClipPhase::capturing) return;
        // Has no condition: a notify or an early wake only brings the next round forward, and the
        // exit test above is repeated after it.
        cv.wait_for(lock, std::chrono::milliseconds(250));
    }
}

}  // namespace qvsoundplay
