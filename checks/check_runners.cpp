/*
 * Builds the two check runners on first use, gives them their hooks, and connects them to the
 * local API, the state document and the tray. A start builds a fresh gate card and hands its word
 * and note to the runner, which answers with a refusal text or an empty string. Both API routes go
 * through one POST handler and reply with the runner's status document. At tray exit both runs are
 * cancelled, the stop flag is raised, and their threads get a limited time to end.
 */
#include "checks/check_runners.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "checks/check_gate.h"
#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/files/file_read.h"
#include "common/json/json_fields.h"
#include "common/time.h"
#include "platform/system/clock.h"
#include "tray/check_hooks.h"
#include "tray/supervise/liveness.h"
#include "tray/tray_print.h"
#include "tray/ui/status_lines.h"
#include "tray/ui/tray_icon.h"

namespace qvchecks {

namespace {

// The flag is a local static, so it exists by the time the Music check runner is given its
// address. Stream Test is not given it and relies on cancel.
std::atomic<bool>& runners_stop() {
    static std::atomic<bool> stop{false};
    return stop;
}

// The Sender counts as sending by a fresh status that says so; `alive` is
// what the freshness rule is told about the Sender.
bool sending_by(const std::string& status, bool alive) {
    // A missing status can be empty text or the word null, and both count as not sending.
    // Freshness is tested before the field is read, so a leftover status that still holds
    // "sending": 1 does not count.
    return !status.empty() && status != "null" && qv::sender_status_fresh(status, alive) &&
           qv::json_field_int(status, "sending") == 1;
}

// The saved marks are read from disk while the runner is built. From then on the runner holds the
// marks, and musiccheck_set_clean carries changes to both the runner and the file.
qvmcrun::Runner* make_music_runner() {
    auto link = std::make_shared<LinkState>();
    qvmcrun::Hooks h;
    h.link = make_link_hooks(link, "Link your PCs first, then run Music check (Preview).");
    // Step 0 raises no balloon; a text with another step number is shown.
    h.notice = [](int step, const std::string& text) {
        if (step != 0) musiccheck_balloon(text);
    };
    h.evidence = musiccheck_evidence;
    h.music_playing = music_app_playing;
    h.link_probe = check_link_probe;
    return new qvmcrun::Runner(std::move(h), read_musiccheck_marks(musiccheck_marks_path()), &runners_stop());
}

qvstrun::Runner* make_stream_runner() {
    auto link = std::make_shared<LinkState>();
    qvstrun::Hooks h;
    h.link = make_link_hooks(link, "Link your PCs first, then run Stream Test.");
    h.read_history = read_streamtest_history;
    h.write_history = write_streamtest_history;
    h.unix_now = [] { return static_cast<std::uint64_t>(qv::unix_now()); };
    return new qvstrun::Runner(std::move(h));
}

}  // namespace

// The first caller builds the runner and so also reads the marks file. Threads that call at the
// same moment wait for it, because C++ runs the initializer of a local static once.
qvmcrun::Runner& musiccheck_runner() {
    static qvmcrun::Runner* runner = make_music_runner();
    return *runner;
}

qvstrun::Runner& streamtest_runner() {
    static qvstrun::Runner* runner = make_stream_runner();
    return *runner;
}

std::string check_gate() {
    const std::string status = qv::read_sender_status();
    // Whatever liveness is not gone counts as alive here. The state document's card is stricter
    // and passes true for Liveness::alive alone, so the two cards can differ while the liveness is
    // neither.
    const bool sending = sending_by(status, qv::sender_liveness() != qv::Liveness::gone);
    return streamtest_card(status, sending, qv::status_ro_snapshot(), qvplat::tick_count_ms());
}

// Word and note are taken from the same card, so the note explains that very word and not a later
// state.
void musiccheck_gate(std::string& word, std::string& note) {
    const std::string card = check_gate();
    word = qv::json_field_str(card, "music_check");
    note = qv::json_field_str(card, "music_note");
}

// The gate is worked out again at each start, since the card a page has on screen may be out of
// date.
std::string musiccheck_start() {
    std::string word, note;
    musiccheck_gate(word, note);
    return musiccheck_runner().start(word, note);
}

std::string streamtest_start() {
    const std::string card = check_gate();
    return streamtest_runner().start(qv::json_field_str(card, "stream_gate"), qv::json_field_str(card, "stream_note"));
}

std::filesystem::path musiccheck_marks_path() { return qv::data_folder() / "musiccheck-marks.txt"; }

std::uint32_t read_musiccheck_marks(const std::filesystem::path& path) {
    const std::string text = qv::read_file_head(path);
    unsigned v = 0;
    // Text that does not begin with a number gives 0. The mask then keeps the low six bits, so a
    // stored 70 (64 + 6) is read as 6.
    if (std::sscanf(text.c_str(), "%u", &v) != 1) v = 0;
    return v & 0x3Fu;
}

bool write_musiccheck_marks(const std::filesystem::path& path, std::uint32_t marks) {
    // Replaced whole, so a crash never leaves half a number; a failed write keeps the marks in memory only.
    if (qv::atomic_write(path, std::to_string(marks) + "\n")) return true;
    qv::tray_print_err("musiccheck: could not write musiccheck-marks.txt; the marks hold until the tray ends\n");
    return false;
}

// The runner takes the value first, and the file gets what the runner then reports. If the write
// fails, the running tray still works with the new marks.
void musiccheck_set_clean(std::uint32_t value) {
    qvmcrun::Runner& r = musiccheck_runner();
    r.set_marks(value);
    write_musiccheck_marks(musiccheck_marks_path(), r.marks());
}

void musiccheck_balloon(const std::string& text) {
    (void)qv::tray_icon().balloon("Music check (Preview)", text, qvplat::gui::BalloonIcon::info, true);
}

namespace {

// POST: `act` takes the "do" word and says whether it knew it; an unknown one
// answers 400 with `unknown`. Every other answer is the status document.
qvweb::ApiReply check_route(const qvweb::ApiRequest& request, const char* unknown,
                            const std::function<bool(const std::string& what)>& act,
                            const std::function<std::string()>& status) {
    qvweb::ApiReply reply;
    // The action runs before status() is called, so the reply already reflects it. Methods other
    // than POST change nothing.
    if (request.method == "POST" && !act(qv::json_field_str(request.body, "do"))) {
        reply.status = 400;
        reply.body = unknown;
        return reply;
    }
    reply.body = status();
    return reply;
}

}  // namespace

qvweb::ApiReply musiccheck_route(qvmcrun::Runner& runner, const qvweb::ApiRequest& request,
                                 const std::function<void(std::uint32_t)>& set_clean,
                                 const std::function<void()>& start) {
    return check_route(
        request, "{\"error\":\"Unknown Music check (Preview) request.\"}",
        [&](const std::string& what) {
            if (what == "cancel") {
                runner.cancel();
                return true;
            }
            // Unknown words are turned away before the marks are touched.
            if (what != "start" && what != "mark") return false;
            const std::int64_t clean = qv::json_field_int(request.body, "clean");
            // A negative number leaves the marks alone, while 0 clears them all. Larger values are
            // cut to six bits: 65 becomes 1. This happens before the start below, so the marks are
            // in place when the run begins.
            if (clean >= 0) set_clean(static_cast<std::uint32_t>(clean) & 0x3Fu);
            if (what == "start") start();
            return true;
        },
        [&] { return runner.status_json(); });
}

qvweb::ApiReply streamtest_route(qvstrun::Runner& runner, const qvweb::ApiRequest& request,
                                 const std::function<void()>& start) {
    return check_route(
        request, "{\"error\":\"Unknown Stream Test request.\"}",
        [&](const std::string& what) {
            if (what == "cancel")
                runner.cancel();
            else if (what == "start")
                start();
            else
                return false;
            return true;
        },
        [&] { return runner.status_json(); });
}

qvweb::ApiReply musiccheck_api(const qvweb::ApiRequest& request) {
    // The refusal text of a start is not passed on here; the page gets the status document either
    // way.
    return musiccheck_route(musiccheck_runner(), request, musiccheck_set_clean, [] { (void)musiccheck_start(); });
}

qvweb::ApiReply streamtest_api(const qvweb::ApiRequest& request) {
    return streamtest_route(streamtest_runner(), request, [] { (void)streamtest_start(); });
}

// Takes the status text and liveness from the caller instead of reading them again, so the card
// matches the rest of the state document.
std::string state_gate_card(std::string_view status, bool alive) {
    const std::string text(status);
    const bool sending = sending_by(text, alive);
    return streamtest_card(text, sending, qv::status_ro_snapshot(), qvplat::tick_count_ms());
}

// The lambdas look the runners up when called, so filling the slots builds neither of them.
void fill_check_runner_slots() {
    qvweb::ApiSlots& s = qvweb::api_slots();
    s.musiccheck = musiccheck_api;
    s.streamtest = streamtest_api;
    s.state.musiccheck = [] { return musiccheck_runner().status_json(); };
    s.state.streamtest = [] { return streamtest_runner().status_json(); };
    // The document's own liveness: the tray found it a moment before.
    s.state.streamtest_card = [](const qvweb::StateContext& ctx) {
        return state_gate_card(ctx.status_text, ctx.liveness == qv::Liveness::alive);
    };
    qv::TrayCheckHooks& h = qv::tray_check_hooks();
    h.musiccheck_running = [] { return musiccheck_runner().running(); };
    h.musiccheck_start = musiccheck_start;
    h.musiccheck_cancel = [] { musiccheck_runner().cancel(); };
    h.stop_runners = stop_check_runners;
}

void stop_check_runners() {
    qvmcrun::Runner& music = musiccheck_runner();
    qvstrun::Runner& stream = streamtest_runner();
    // Both cancels go out before the wait, so the two runs wind down side by side within the same
    // limit.
    stream.cancel();
    music.cancel();
    runners_stop().store(true);
    // Counts sleeps, not clock time: 150 rounds of 20 ms make the 3000 ms. The loop ends early
    // once both runners report their threads finished.
    for (int waited = 0; waited < 3000; waited += 20) {
        if (stream.thread_finished() && music.threads_finished()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stream.join_or_detach();
    music.join_or_detach();
}

}  // namespace qvchecks
