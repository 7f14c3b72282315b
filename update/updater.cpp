/*
 * Keeps the update state and serves it to the web application, which reads it as JSON and starts
 * work through the POST routes. A request passes its checks in `api`, then `start_worker` claims
 * `busy_` and runs the check or install on its own thread, which reports back through the shared
 * state. `lock_` guards the texts and records, while `busy_` and the byte counter are atomic.
 * `configure` has to finish before any route or worker runs, because the settings it stores are
 * read without the lock.
 */
#include "update/updater.h"

#include <cctype>

#include "common/build_settings.h"
#include "common/json/json_quote.h"
#include "common/time.h"
#include "platform/system/clock.h"
#include "platform/process/process.h"
#include "platform/process/thread_start.h"
#include "update/fetch.h"

namespace qvupdate {
namespace {

constexpr const char* kChannel = "beta";
constexpr const char* kLabel = "Quorvane Beta 1.1";

// Zero or a negative time means "not yet" and becomes a bare null.
std::string time_or_null(std::int64_t t) { return t > 0 ? std::to_string(t) : "null"; }

}  // namespace

std::string feed_url() { return std::string("https://") + qv::build::update_host + "/quorvane/latest-zv-beta.json"; }

Updater::Updater() : random_(1) {}

void Updater::configure(UpdaterSettings settings) {
    kind_ = settings.kind;
    data_folder_ = std::move(settings.data_folder);
    safety_probe_ = std::move(settings.safety_probe);
    quit_hook_ = std::move(settings.quit_hook);
    // Only paces the back-off; nothing secret depends on it.
    random_.seed(static_cast<std::uint32_t>(qvplat::current_process_id() ^ qvplat::tick_count_ms()));
    std::lock_guard lock(lock_);
    load_record();
    // A state other than idle set while loading is kept; idle with a known version turns into an
    // offer.
    if (state_ == "idle" && !latest_.empty()) state_ = "available";
}

// Changes the three texts under one lock, so a status never mixes two steps. The mutex is not
// recursive: a caller already holding `lock_` would deadlock.
void Updater::set_state(std::string state, std::string reason, std::string message) {
    std::lock_guard lock(lock_);
    state_ = std::move(state);
    reason_ = std::move(reason);
    message_ = std::move(message);
}

// An empty text from the probe counts as no objection, as does a missing probe. The callers here
// ask without holding `lock_`, so the probe may itself read the update state.
std::optional<std::string> Updater::safety_reason() {
    if (!safety_probe_) return std::nullopt;
    std::optional<std::string> r = safety_probe_();
    if (r && r->empty()) return std::nullopt;
    return r;
}

std::string Updater::status_json() {
    std::lock_guard lock(lock_);
    std::int64_t progress = 0;
    // The size test prevents a division by zero. 512 of 2048 bytes gives 25, and other states
    // report 0.
    if (state_ == "downloading" && download_size_ > 0) progress = downloaded_.load() * 100 / download_size_;
    std::string out = "{\"channel\":\"";
    out += kChannel;
    out += "\",\"current_version\":\"";
    out += kRunningVersion;
    out += "\",\"label\":\"";
    out += kLabel;
    out += "\",\"latest_version\":";
    out += latest_.empty() ? "null" : "\"" + qv::json_escape_ctl_space(latest_) + "\"";
    // State and reason are inserted unescaped, so their values, including a reason from the safety
    // probe, must be plain text that needs no JSON escaping.
    out += ",\"state\":\"" + state_ + "\",\"reason\":\"" + reason_ + "\",\"notes\":\"" +
           qv::json_escape_ctl_space(notes_) + "\",\"progress\":" + std::to_string(progress) + ",\"message\":\"" +
           qv::json_escape_ctl_space(message_) + "\",\"last_checked_at\":" + time_or_null(rec_.last_checked) +
           ",\"last_verified_at\":" + time_or_null(rec_.last_verified) +
           ",\"next_check_at\":" + time_or_null(rec_.next_check) + "}";
    return out;
}

bool Updater::start_worker(std::function<void()> work, bool keep_busy_when_installing) {
    bool expected = false;
    // Claimed in one atomic step before the state is touched, so of two simultaneous requests the
    // loser returns without overwriting the winner's progress.
    if (!busy_.compare_exchange_strong(expected, true)) return false;
    set_state("checking", "none", "");
    // The thread is detached and holds a bare `this`, so the Updater has to outlive it; `work` is
    // copied in.
    const bool started = qvplat::start_detached_thread(keep_busy_when_installing ? "update-install" : "update-check",
                                                       [this, work, keep_busy_when_installing] {
        work();
        std::lock_guard lock(lock_);
        // After a started installer the tray is about to quit: no further work.
        if (!keep_busy_when_installing || state_ != "installing") busy_.store(false);
    });
    if (!started) busy_.store(false);
    return started;
}

// True means the path was handled, even when the answer is an error. Both POST routes share the
// method, body and busy tests before they part.
bool Updater::api(std::string_view method, std::string_view path, std::string_view body, int& status,
                  std::string& reply) {
    const bool is_state = path == "/api/update-state";
    const bool is_check = path == "/api/update-check";
    const bool is_install = path == "/api/update-install";
    if (!is_state && !is_check && !is_install) return false;
    if (is_state) {
        if (method != "GET") {
            status = 405;
            reply = "{\"error\":\"method\"}";
        } else {
            reply = status_json();
        }
        return true;
    }
    if (method != "POST") {
        status = 405;
        reply = "{\"error\":\"method\"}";
        return true;
    }
    // Whitespace is dropped first, so "{ }" with a newline is accepted, while an object with any
    // member is refused.
    std::string compact;
    for (char c : body)
        if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
    if (compact != "{}") {
        status = 400;
        reply = "{\"error\":\"send {}\"}";
        return true;
    }
    auto with_status = [&](int code) {
        status = code;
        reply = status_json();
        return true;
    };
    // A repeated press gets the running job's status rather than an error. This is just an early
    // answer; the claim in `start_worker` is what keeps two jobs apart.
    if (busy_.load()) return with_status(202);

    if (is_check) {
        if (trusted_feed_keys().empty()) {
            set_state("unconfigured", "no_pins", "");
            return with_status(409);
        }
        if (auto why = safety_reason()) {
            set_state("deferred", *why, "");
            return with_status(409);
        }
        const std::int64_t now = qv::unix_now();
        bool too_soon = false;
        {
            // The block releases the lock before `with_status`, which takes it again to build the
            // status.
            std::lock_guard lock(lock_);
            // With the last attempt at 1000, a check at 1059 is refused and one at 1060 goes
            // through. After a failure, the saved next check time must have come as well.
            too_soon = now < rec_.last_attempt + 60 || (rec_.fails >= 1 && now < rec_.next_check);
        }
        if (too_soon) return with_status(429);
        (void)start_worker([this] { (void)check(); }, false);
        return with_status(202);
    }

    {
        // Replies are written directly here, because `with_status` would lock the same mutex
        // again. A deferred update stays installable, so the user can retry once the reason has
        // passed.
        std::lock_guard lock(lock_);
        if (latest_.empty() || (state_ != "available" && state_ != "deferred")) {
            status = 409;
            reply = "{\"error\":\"no update to install\"}";
            return true;
        }
        if (record_unreadable_) {
            status = 409;
            reply = "{\"error\":\"the saved update record can't be read\"}";
            return true;
        }
    }
    // Asked here for an immediate answer; `install` asks again on the worker, as things may change
    // in between.
    if (auto why = safety_reason()) {
        set_state("deferred", *why, "");
        return with_status(409);
    }
    (void)start_worker([this] { install(); }, true);
    return with_status(202);
}

// This and the getters below return copies made under the lock, since a reference would let the
// caller read while a worker writes.
std::string Updater::state() const {
    std::lock_guard lock(lock_);
    return state_;
}
std::string Updater::reason() const {
    std::lock_guard lock(lock_);
    return reason_;
}
std::string Updater::message() const {
    std::lock_guard lock(lock_);
    return message_;
}
std::string Updater::latest_version() const {
    std::lock_guard lock(lock_);
    return latest_;
}
CheckRecord Updater::record() const {
    std::lock_guard lock(lock_);
    return rec_;
}
FeedRecord Updater::accepted_feed() const {
    std::lock_guard lock(lock_);
    return accepted_;
}
bool Updater::record_unreadable() const {
    std::lock_guard lock(lock_);
    return record_unreadable_;
}
std::filesystem::path Updater::private_folder() const {
    std::lock_guard lock(lock_);
    return private_folder_;
}

Updater& updater() {
    // Built on the first call, and the language guarantees a single construction even when threads
    // race.
    static Updater one;
    return one;
}

std::string update_status_json() { return updater().status_json(); }

}  // namespace qvupdate
