/*
 * Runs one Stream Test on its own thread and keeps the state that status_json reports. start goes
 * through begin, which claims running_, and then launches run; run connects the link, leaves the
 * requests and the judging to run_test, closes the link and gives up the claim through finish.
 * mutex_ guards the reported state, the result and the history, threads_mutex_ the thread handle.
 * The run code here takes only mutex_, so it can be joined while threads_mutex_ is held.
 */
#include "checks/stream_runner.h"

#include <chrono>

#include "checks/check_msgs.h"
#include "common/caught.h"
#include "common/json/json.h"
#include "platform/process/thread_start.h"

namespace qvstrun {

namespace {

constexpr const char* no_answer_text =
    "Your Streaming PC didn't answer in time. Check that Quorvane and OBS are open there, then try again.";
constexpr const char* older_text = "Update Quorvane on your Streaming PC to run Stream Test.";
constexpr const char* no_reading_text =
    "Your Streaming PC didn't send a reading. Check that OBS is open there, then try again.";

// Sampling: one sample every 2000 ms of pauses, at least 12 and at most 20.
constexpr int sample_pause_ms = 2000;
constexpr int min_elapsed_ms = 24000;
constexpr int max_elapsed_ms = 40000;

}  // namespace

// The saved list is read once, here; later runs add to the copy in memory and write it out whole.
Runner::Runner(Hooks hooks) : hooks_(std::move(hooks)) {
    if (hooks_.read_history) history_ = qvchecks::parse_history(hooks_.read_history());
}

// Sets cancel_ before joining, so a sampling run stops at its next 250 ms slice instead of playing
// out its 24 to 40 seconds. A request already under way still has to return first.
Runner::~Runner() {
    cancel_.store(true);
    std::lock_guard t(threads_mutex_);
    if (run_thread_.joinable()) run_thread_.join();
}

bool Runner::running() {
    std::lock_guard lock(mutex_);
    return running_;
}

// The shared texts win, so a case below counts only for codes that shared_code_text leaves empty.
// at_start changes code 16 alone: as the answer to a start it asks for an update, later it means
// lost step.
std::string Runner::code_text(int code, bool at_start) {
    if (std::string shared = qvchecks::shared_code_text(code); !shared.empty()) return shared;
    switch (code) {
    case 0: return "The test could not run on your Streaming PC. Try again.";
    case 2: return "The test ran out of time. Run it again.";
    case 3:
        return "Stream Test isn't available on your Streaming PC right now. Make sure OBS is open there and Quorvane "
               "is up to date, then try again.";
    case 5:
        return "Something is on air on your Streaming PC. Stop streaming, recording, the replay buffer, the virtual "
               "camera and the LIVE Studio projector there, then run the test. The test never stops them for you.";
    case 10: return "Your OBS scenes or sources changed during the test. Run it again without changing OBS.";
    case 12: return "A source the test needed is missing. Run it again.";
    case 13: return "A test is already running. Wait for it to finish.";
    case 14: return "A newer test replaced this one. Run it again.";
    case 15: return "Test cancelled.";
    case 16: return at_start ? older_text : "The test got out of step. Run it again.";
    default:
        // The cast prints a negative code as unsigned: -1 reads as 4294967295.
        return "The test stopped (code " + std::to_string(static_cast<std::uint32_t>(code)) + "). Try again.";
    }
}

// Claims the run under the lock, so of two callers at once one sets running_ and the other is
// refused. After true, finish or fail must follow at some point, or each later start is refused as
// already running.
bool Runner::begin(const std::string& gate_word, const std::string& gate_note, std::string& error) {
    error.clear();
    if (gate_word == "update_streaming")
        error = older_text;
    else if (gate_word != "ready")
        error = gate_note.empty() ? std::string("Stream Test can't run yet.") : gate_note;
    std::lock_guard lock(mutex_);
    if (!error.empty()) {
        // A refused gate must not overwrite the state of a run under way; then only the caller
        // gets the text.
        if (!running_) {
            result_ = {};
            set_state("error", error);
        }
        return false;
    }
    if (running_) {
        error = "Stream Test is already running.";
        return false;
    }
    running_ = true;
    cancel_.store(false);
    result_ = {};
    set_state("running",
              "Play your game as you normally would. The test takes about half a minute and changes nothing. Nothing "
              "is sent to any platform.");
    return true;
}

std::string Runner::start(const std::string& gate_word, const std::string& gate_note) {
    std::string error;
    if (!begin(gate_word, gate_note, error)) return error;
    std::lock_guard t(threads_mutex_);
    if (run_thread_.joinable()) {
        // finish clears running_ shortly before the thread sets finished_, so a quick restart can
        // pass begin while the old thread is still ending. This waits at most 200 pauses of 1 ms,
        // where a plain join could hold the caller for longer.
        for (int i = 0; i < 200 && !finished_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!finished_.load()) {
            const std::string text = "Stream Test is still finishing the last run. Try again in a moment.";
            // begin has already claimed the run; without this, running_ would stay true with no
            // thread to clear it.
            fail(text);
            return text;
        }
        run_thread_.join();
    }
    // Must come before the launch: a short run could set finished_ to true first, and a late false
    // here would make the next start wait for a thread that has already ended.
    finished_.store(false);
    try {
        run_thread_ = qvplat::start_thread("streamtest", [this] {
            try {
                run();
            } catch (...) {
                qv::log_caught("stream test");
                fail("Stream Test stopped unexpectedly. Try again.");
            }
            finished_.store(true);
        });
    } catch (const std::exception&) {
        finished_.store(true);
        const std::string text = "Could not start Stream Test. Try again.";
        fail(text);
        return text;
    }
    return "";
}

// Clears the reason on each change, so finish has to set reason_ after this call, not before.
void Runner::set_state(const std::string& state, const std::string& text) {
    state_ = state;
    text_ = text;
    reason_.clear();
}

void Runner::set_progress(const std::string& state, const std::string& text) {
    std::lock_guard lock(mutex_);
    set_state(state, text);
}

// Releases the claim in the same lock hold that publishes the final state, so no caller sees an
// ended state with running_ still true. Only "done" keeps the result; an error or a cancelled run
// shows no verdict lines.
void Runner::finish(const std::string& state, const std::string& text, const std::string& reason) {
    std::lock_guard lock(mutex_);
    set_state(state, text);
    reason_ = reason;
    running_ = false;
    if (state != "done") result_ = {};
}

void Runner::fail(const std::string& text) { finish("error", text, ""); }

// True says only that a reply came; callers still check valid first and then code.
bool Runner::ask(const std::string& request, qvchecks::StreamCheckResult& result) {
    std::string reply;
    if (!qvchecks::ask_raw(hooks_.link, first_request_, request, reply)) return false;
    result = qvchecks::parse_stream_result(reply);
    return true;
}

void Runner::cancel_check(std::uint32_t id) {
    qvchecks::StreamCheckResult ignored;
    (void)ask(qvchecks::check_cancel_text(id), ignored);
}

void Runner::run() {
    std::string text;
    if (!hooks_.link.connect(text)) {
        // Without a failure_key hook the reason is "link_down"; when connect leaves the text
        // empty, the reason supplies it.
        const std::string reason = hooks_.link.failure_key ? hooks_.link.failure_key() : "link_down";
        if (text.empty()) text = qvchecks::link_failure_text(reason);
        finish("error", text, reason);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        failure_reason_.clear();
    }
    const std::string error = run_test();
    // Closed before finish gives up the claim, so a new run cannot connect while this one still
    // holds the link.
    hooks_.link.close();
    if (!error.empty()) {
        std::string reason;
        {
            std::lock_guard lock(mutex_);
            reason = failure_reason_;
        }
        finish("error", error, reason);
    } else {
        finish("done", "Stream Test finished.", "");
    }
}

// Returns the error text, or "" on success. Failures of prepare and start go through fail_with and
// leave a reason key, which may be empty; errors during sampling return the text alone. Once the
// start is accepted, each return first sends the cancel for id, while the link is still open.
std::string Runner::run_test() {
    auto fail_with = [this](std::string reason, std::string text) {
        std::lock_guard lock(mutex_);
        failure_reason_ = std::move(reason);
        return text;
    };
    first_request_ = true;
    qvchecks::StreamCheckResult p;
    if (!ask(qvchecks::check_prepare_text(), p)) return fail_with("no_answer", no_answer_text);
    if (!p.valid) return fail_with("older", older_text);
    if (p.code != qvchecks::check_code_ok)
        return fail_with(p.code == qvchecks::check_code_wrong_pc       ? "pairing"
                         : p.code == qvchecks::check_code_not_sending ? "no_feed"
                                                                      : "",
                         code_text(p.code, false));

    const std::uint32_t id = hooks_.link.next_request_id();
    qvchecks::StreamCheckResult s;
    if (!ask(qvchecks::check_start_stream_text(id, p.context, p.feed), s)) return fail_with("no_answer", no_answer_text);
    if (!s.valid) return fail_with("older", older_text);
    if (s.code != qvchecks::check_code_ok)
        return fail_with(qvchecks::result_failure_key(s.code, true), code_text(s.code, true));

    set_progress("running", "Testing on your Streaming PC. Keep playing normally.");
    bool kept = false;
    qv::JsonValue reading;
    for (int elapsed = 0;;) {
        // Pauses in 8 slices of 250 ms, so a cancel is noticed early. elapsed counts the pauses
        // and not the time the requests take: 24000 is reached at the 12th sample, 40000 at the
        // 20th.
        for (int i = 0; i < sample_pause_ms / 250 && !cancel_.load(); ++i) hooks_.link.sleep_ms(250);
        elapsed += sample_pause_ms;
        if (cancel_.load()) {
            cancel_check(id);
            return code_text(15, false);
        }
        qvchecks::StreamCheckResult r;
        if (!ask(qvchecks::check_sample_stream_text(id), r)) {
            cancel_check(id);
            return no_answer_text;
        }
        if (!r.valid) {
            cancel_check(id);
            return older_text;
        }
        if (r.code != qvchecks::check_code_ok) {
            cancel_check(id);
            return code_text(r.code, false);
        }
        // A newer inventory replaces the one kept, and a sample without one leaves it alone. If
        // only the 5th sample carries one, the loop runs to the 20th and that reading is judged.
        if (r.has_inventory) {
            reading = std::move(r.document);
            kept = true;
            if (elapsed >= min_elapsed_ms && reading.get("inventory").get("render").get("state").str() == "measured")
                break;
        }
        if (elapsed >= max_elapsed_ms) break;
    }
    if (!kept) {
        cancel_check(id);
        return no_reading_text;
    }
    qvchecks::StreamTestResult result = qvchecks::evaluate_stream_result(reading);
    std::string history;
    {
        // The list and the result change in one lock hold, so status_json sees both or neither.
        // The text is built here too, so that the write hook can run without the lock. Without
        // unix_now no entry is added and nothing is written.
        std::lock_guard lock(mutex_);
        if (hooks_.unix_now) {
            qvchecks::history_push(history_, qvchecks::history_entry_of(result, hooks_.unix_now()));
            history = qvchecks::history_text(history_);
        }
        result_ = std::move(result);
    }
    if (!history.empty() && hooks_.write_history) hooks_.write_history(history);
    cancel_check(id);
    return "";
}

// Never waits for a run still going. A detached thread goes on using this object, so the runner
// has to outlive it.
void Runner::join_or_detach() {
    std::lock_guard t(threads_mutex_);
    if (!run_thread_.joinable()) return;
    if (finished_.load())
        run_thread_.join();
    else
        run_thread_.detach();
}

std::string Runner::status_json() {
    std::lock_guard lock(mutex_);
    qv::JsonValue o = qv::json_object();
    o.set("state", qv::json_string(state_));
    o.set("text", qv::json_string(text_));
    if (!reason_.empty()) o.set("reason", qv::json_string(reason_));
    o.set("lines", qvchecks::check_lines_json(result_.lines));
    if (!history_.empty()) {
        qv::JsonValue h = qv::json_array();
        for (const qvchecks::HistoryEntry& e : history_) {
            qv::JsonValue item = qv::json_object();
            item.set("at", qv::json_uint(e.at));
            item.set("verdict", qv::json_string(e.verdict));
            item.set("problems", qv::json_uint(e.problems));
            h.push(std::move(item));
        }
        o.set("history", std::move(h));
    }
    return o.dump();
}

}  // namespace qvstrun
