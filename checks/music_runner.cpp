/*
 * Runs one music check at a time on its own thread and keeps the state that the page reads as
 * JSON. Starting claims the run under mutex_, then the thread connects, prepares, starts the check
 * on the Streaming PC and sends a sample per step, comparing local evidence before each one after
 * the first. A second thread, started once and kept across runs, watches a finished result and
 * cancels its check once it is out of date. mutex_ guards the state and report, threads_mutex_ the
 * thread handles; hooks are called with mutex_ released.
 */
#include "checks/music_runner.h"

#include <chrono>

#include "checks/check_gate.h"
#include "checks/check_msgs.h"
#include "checks/music_evidence_rules.h"
#include "common/caught.h"
#include "common/json/json.h"
#include "platform/process/thread_start.h"

namespace qvmcrun {

namespace {

// This is the number of the last step, not the count of samples: steps 0 to 4 make five samples.
constexpr int steps = 4;
constexpr const char* ready_text =
    "Have your music ready to play. The check takes about 30 seconds: play and pause your music when asked.";
constexpr const char* finished_text = "Music check (Preview) finished.";
constexpr const char* no_answer_text =
    "Your Streaming PC didn't answer in time. Check that Quorvane and OBS are open there, then try again.";
constexpr const char* older_text = "Update Quorvane on your Streaming PC to run Music check (Preview).";

const char* step_prompt(int step) {
    switch (step) {
    case 0: return "Getting ready on your Streaming PC...";
    case 1: return "Play your music now and keep it playing.";
    case 2: return "Pause your music now.";
    case 3: return "Play your music again.";
    default: return "Keep the music paused. Talk or let some game sound play.";
    }
}

}  // namespace

// The stop flag belongs to the caller. It is dereferenced by the destructor and the watchdog, so
// it has to be non-null and outlive both. Marks keep six bits, one per track: 0x41 becomes 0x01.
Runner::Runner(Hooks hooks, std::uint32_t marks, std::atomic<bool>* stop)
    : hooks_(std::move(hooks)), stop_(stop), baseline_(qvchecks::default_evidence), marks_(marks & 0x3Fu) {}

// Both flags are set before the joins, or the watchdog would loop for ever and the run would go
// through all its steps. Holding threads_mutex_ while joining can't deadlock, because neither
// thread takes it.
Runner::~Runner() {
    cancel_requested_.store(true);
    stop_->store(true);
    std::lock_guard t(threads_mutex_);
    if (run_thread_.joinable()) run_thread_.join();
    if (watchdog_thread_.joinable()) watchdog_thread_.join();
}

bool Runner::running() {
    std::lock_guard lock(mutex_);
    return running_;
}

std::uint32_t Runner::marks() {
    std::lock_guard lock(mutex_);
    return marks_;
}

void Runner::set_marks(std::uint32_t value) {
    std::lock_guard lock(mutex_);
    marks_ = value & 0x3Fu;
}

// Checks and claims running_ under one lock, so two callers can't both start. A call during a run
// leaves that run's state alone, while a refusal by the gate is written to the state for the page
// to show.
std::string Runner::begin(const std::string& gate_word, const std::string& gate_note, std::uint32_t marks) {
    std::lock_guard lock(mutex_);
    if (running_) return "Music check (Preview) is already running.";
    std::string refusal = qvchecks::musiccheck_gate_error(gate_word, gate_note);
    if (!refusal.empty()) {
        state_ = "error";
        step_ = 0;
        text_ = refusal;
        reason_.clear();
        return refusal;
    }
    running_ = true;
    cancel_requested_.store(false);
    report_ = qvchecks::MusicCheckReport{};
    report_.used_marks = marks & 0x3Fu;
    gaming_source_ = false;
    stale_.clear();
    // mark_stale and watchdog_round work partly without the lock and compare this number
    // afterwards, so an answer about an earlier run is dropped.
    ++run_count_;
    last_check_id_ = 0;
    cancel_tries_ = 0;
    state_ = "running";
    step_ = 0;
    text_ = ready_text;
    reason_.clear();
    return "";
}

// Returns text only when begin refuses. A thread that can't be started is reported through fail,
// so the caller sees it in the state and the notice, not in the return value.
std::string Runner::start(const std::string& gate_word, const std::string& gate_note) {
    std::string refusal = begin(gate_word, gate_note, marks());
    if (!refusal.empty()) return refusal;
    std::lock_guard t(threads_mutex_);
    if (!watchdog_started_) {
        // Stays set even if the thread can't start, so there is one attempt. The check still runs
        // then, and status_json goes on looking for stale results itself.
        watchdog_started_ = true;
        watchdog_finished_.store(false);
        try {
            watchdog_thread_ = qvplat::start_thread("musiccheck-wd", [this] { watchdog(); });
        } catch (const std::exception&) {
            watchdog_finished_.store(true);
        }
    }
    // running was false, so an earlier run thread has ended or is ending.
    if (run_thread_.joinable()) run_thread_.join();
    // Reset only after the join, because the earlier thread stores true as its last act and could
    // otherwise overwrite this.
    run_finished_.store(false);
    try {
        run_thread_ = qvplat::start_thread("musiccheck", [this] {
            try {
                run();
            } catch (...) {
                // Reaching fail matters here: it clears running_, without which begin would refuse
                // all later runs.
                qv::log_caught("music check");
                fail("Music check (Preview) stopped unexpectedly. Try again.");
            }
            run_finished_.store(true);
        });
    } catch (const std::exception&) {
        fail("Could not start Music check (Preview). Try again.");
        run_finished_.store(true);
    }
    return "";
}

// The notice goes out after the lock is released, so a hook that asks for the status doesn't block
// on mutex_. Step -1 tells it that the run has ended.
void Runner::fail(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        state_ = "error";
        text_ = text;
        reason_.clear();
        running_ = false;
    }
    if (hooks_.notice) hooks_.notice(-1, text);
}

// State and running_ change under one lock, so no reader sees a finished state on a run that still
// counts as running. Only a done run moves to the last step; others keep the step they stopped at.
void Runner::finish(const std::string& word, const std::string& text, const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        state_ = word;
        if (word == "done") step_ = steps;
        text_ = text;
        reason_ = reason;
        running_ = false;
    }
    if (hooks_.notice) hooks_.notice(-1, text);
}

// Returns the text for run_steps to hand on and leaves the reason in pending_reason_, where run
// picks it up. It takes mutex_, so call it without holding the lock.
std::string Runner::code_error(int code, bool at_start) {
    std::lock_guard lock(mutex_);
    report_.outcome = "error";
    pending_reason_ = qvchecks::result_failure_key(code, at_start);
    return qvchecks::music_check_code_text(code, at_start);
}

// False means no reply came. A reply that arrived but couldn't be understood returns true, so
// callers have to test result.valid as well.
bool Runner::ask(const std::string& request, qvchecks::MusicCheckResult& result) {
    std::string reply;
    if (!qvchecks::ask_raw(hooks_.link, first_request_, request, reply)) return false;
    result = qvchecks::parse_music_result(reply);
    return true;
}

void Runner::cancel_check(std::uint32_t id) {
    qvchecks::MusicCheckResult ignored;
    (void)ask(qvchecks::check_cancel_text(id), ignored);
}

void Runner::set_step(int step, const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        state_ = "running";
        step_ = step;
        text_ = text;
        reason_.clear();
    }
    if (hooks_.notice) hooks_.notice(step, text);
}

void Runner::run() {
    std::string text;
    if (!hooks_.link.connect(text)) {
        const std::string reason = hooks_.link.failure_key ? hooks_.link.failure_key() : "link_down";
        if (text.empty()) text = qvchecks::link_failure_text(reason);
        {
            std::lock_guard lock(mutex_);
            state_ = "error";
            text_ = text;
            reason_ = reason;
            running_ = false;
        }
        if (hooks_.notice) hooks_.notice(-1, text);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Endings by local evidence or by a pick set no reason, so one left from an earlier run
        // would be shown with them.
        pending_reason_.clear();
    }
    const std::string error = run_steps();
    // The link is closed before finish clears running_, so begin can't accept another run while
    // this one still uses it.
    hooks_.link.close();
    if (!error.empty()) {
        std::string word, reason;
        {
            std::lock_guard lock(mutex_);
            // A missing answer sets a reason but no outcome, which makes an empty outcome an
            // error. The outcome pick becomes the state word itself.
            word = report_.outcome.empty() ? "error" : report_.outcome;
            reason = pending_reason_;
        }
        finish(word, error, reason);
        return;
    }
    finish("done", finished_text, "");
}

// Returns an empty string on success, else the text for the user. Once the check has started, each
// return cancels it on the Streaming PC, except success: that check stays open under
// last_check_id_ until the watchdog finds the result stale.
std::string Runner::run_steps() {
    auto set_pending = [this](const char* reason) {
        std::lock_guard lock(mutex_);
        pending_reason_ = reason;
    };
    auto set_outcome = [this](const char* word) {
        std::lock_guard lock(mutex_);
        report_.outcome = word;
    };
    first_request_ = true;
    qvchecks::MusicCheckResult p;
    if (!ask(qvchecks::check_prepare_text(), p)) {
        set_pending("no_answer");
        return no_answer_text;
    }
    if (!p.valid) {
        set_pending("older");
        return older_text;
    }
    if (p.code != qvchecks::check_code_ok) return code_error(p.code, false);

    const std::uint32_t id = hooks_.link.next_request_id();
    qvchecks::MusicCheckResult s;
    if (!ask(qvchecks::check_start_music_text(id, p.context, p.feed), s)) {
        set_pending("no_answer");
        return no_answer_text;
    }
    if (!s.valid) {
        set_pending("older");
        return older_text;
    }
    if (s.code != qvchecks::check_code_ok) return code_error(s.code, true);

    Evidence b = qvchecks::default_evidence;
    bool gaming = false;
    for (int i = 0; i <= steps; ++i) {
        if (cancel_requested_.load()) break;
        set_step(i, step_prompt(i));
        bool step_flag = false;
        if (i == 0) {
            // Taken once, before the first sample, and sent with all five: later evidence is
            // compared with it but never replaces it.
            if (hooks_.evidence) b = hooks_.evidence();
        } else {
            // 24 waits of 250 ms give the user about 6 seconds per step, and a cancel is noticed
            // after at most one of them.
            for (int round = 0; round < 24 && !cancel_requested_.load(); ++round) hooks_.link.sleep_ms(250);
            if (cancel_requested_.load()) break;
            if (hooks_.evidence) {
                const std::string why = qvchecks::evidence_run_error(b, hooks_.evidence(), gaming);
                if (!why.empty()) {
                    cancel_check(id);
                    set_outcome("error");
                    return why;
                }
            }
            step_flag = (i == 1 || i == 3) && gaming && hooks_.music_playing && hooks_.music_playing();
        }
        qvchecks::MusicCheckResult r;
        if (!ask(qvchecks::check_sample_music_text(id, i, b, step_flag), r)) {
            set_pending("no_answer");
            cancel_check(id);
            return no_answer_text;
        }
        if (!r.valid) {
            set_pending("older");
            cancel_check(id);
            return older_text;
        }
        if (r.code != qvchecks::check_code_ok) {
            cancel_check(id);
            return code_error(r.code, false);
        }
        if (!r.music.is_object()) {
            cancel_check(id);
            return code_error(3, false);
        }
        if (i == 0) {
            // The selection works on a copy without the lock, so status requests aren't held up.
            // Nothing is lost when it is stored back, since only this thread changes the report
            // during a run.
            qvchecks::MusicCheckReport copy;
            {
                std::lock_guard lock(mutex_);
                copy = report_;
            }
            const std::string pick = qvchecks::music_source_selection(r.music, copy);
            {
                std::lock_guard lock(mutex_);
                report_ = std::move(copy);
            }
            if (!pick.empty()) {
                cancel_check(id);
                set_outcome("pick");
                return pick;
            }
            gaming = r.music.get("selection").get("source_pc").str() == "Gaming PC";
            // Can't be tested before the sample, because only its answer tells whether the source
            // is on this PC.
            const std::string why = qvchecks::evidence_start_error(b, gaming);
            if (!why.empty()) {
                cancel_check(id);
                set_outcome("error");
                return why;
            }
        } else if (i == steps) {
            qvchecks::MusicCheckReport copy;
            {
                std::lock_guard lock(mutex_);
                copy = report_;
            }
            qvchecks::evaluate_music_result(r.music, copy);
            std::lock_guard lock(mutex_);
            // Report, baseline and check id are stored together and before finish sets the state
            // to done, which is what lets mark_stale and the watchdog use them.
            report_ = std::move(copy);
            baseline_ = b;
            gaming_source_ = gaming;
            last_check_id_ = id;
            return "";
        }
    }
    // Only a cancel gets here, through a break; the last step always returns from inside the loop.
    cancel_check(id);
    return code_error(15, false);
}

// Only a done result can go stale, and its first stale text stays until begin clears it. The
// evidence hook runs without the lock, so the run count is compared before the text is stored, or
// a new run could inherit it.
void Runner::mark_stale() {
    Evidence baseline;
    std::int32_t count = 0;
    bool gaming = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ != "done" || !stale_.empty() || !hooks_.evidence) return;
        baseline = baseline_;
        count = run_count_;
        gaming = gaming_source_;
    }
    const std::string text = qvchecks::evidence_stale_text(baseline, hooks_.evidence(), gaming);
    if (text.empty()) return;
    std::lock_guard lock(mutex_);
    if (run_count_ == count) stale_ = text;
}

// Without a link_probe hook this does nothing, and staleness is then found only by status_json.
void Runner::watchdog_round() {
    if (!hooks_.link_probe) return;
    mark_stale();
    std::int32_t count = 0;
    std::uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (running_ || state_ != "done" || stale_.empty() || last_check_id_ == 0 || cancel_tries_ >= 5) return;
        count = run_count_;
        id = last_check_id_;
    }
    const bool ok = hooks_.link_probe(qvchecks::check_cancel_text(id));
    std::lock_guard lock(mutex_);
    // Five is both the limit and the mark for finished: failures count 1, 2, 3, and a success
    // jumps to 5, so no more cancels are sent. begin sets it back to 0.
    if (run_count_ == count) cancel_tries_ = ok ? 5 : cancel_tries_ + 1;
}

// Does a round about once a second, with the sleep cut in four so that a stop is noticed within
// about 250 ms of it. An exception ends only its round, not the thread.
void Runner::watchdog() {
    for (;;) {
        for (int i = 0; i < 4; ++i) {
            if (stop_->load()) {
                watchdog_finished_.store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        try {
            watchdog_round();
        } catch (...) {
            qv::log_caught("music check watchdog");
        }
    }
}

// Joins only threads that have stored their finished flag, so it doesn't wait for a slow link. A
// detached thread goes on using this object and the stop flag, so both have to outlive it.
void Runner::join_or_detach() {
    std::lock_guard t(threads_mutex_);
    if (run_thread_.joinable()) {
        if (run_finished_.load())
            run_thread_.join();
        else
            run_thread_.detach();
    }
    if (watchdog_thread_.joinable()) {
        if (watchdog_finished_.load())
            watchdog_thread_.join();
        else
            watchdog_thread_.detach();
    }
}

std::string Runner::status_json() {
    // Has to come before the lock, since mark_stale takes mutex_ itself.
    mark_stale();
    std::lock_guard lock(mutex_);
    qv::JsonValue o = qv::json_object();
    o.set("state", qv::json_string(state_));
    o.set("step", qv::json_number(std::to_string(step_)));
    o.set("steps", qv::json_uint(steps));
    o.set("text", qv::json_string(text_));
    if (!reason_.empty()) o.set("reason", qv::json_string(reason_));
    if (!stale_.empty()) o.set("stale", qv::json_string(stale_));
    o.set("source", qv::json_string(report_.source));
    qv::JsonValue candidates = qv::json_array();
    for (const std::string& c : report_.candidates) candidates.push(qv::json_string(c));
    o.set("candidates", std::move(candidates));
    o.set("lines", qvchecks::check_lines_json(report_.lines));
    qv::JsonValue choices = qv::json_array();
    qv::JsonValue clean = qv::json_array();
    for (std::int32_t n : report_.rec_choices) {
        choices.push(qv::json_number(std::to_string(n)));
        // rec_clean uses the marks the run was started with, while marks below holds the current
        // ones, so the two can differ after set_marks. With used_marks 4, track 3 shifts by 2 and
        // is listed.
        if (n >= 1 && n <= 32 && (report_.used_marks >> (n - 1)) & 1u) clean.push(qv::json_number(std::to_string(n)));
    }
    o.set("rec_choices", std::move(choices));
    o.set("rec_clean", std::move(clean));
    o.set("marks", qv::json_uint(marks_));
    return o.dump();
}

}  // namespace qvmcrun
