/*
 * Judges from several signs whether a sender runs and whether its status file can be believed.
 * sender_liveness collects the stop event, the child process, the lock file and the status, lets
 * decide_liveness weigh them without touching shared state, and then applies the forget and
 * remember answers to the saved unknown sender. SenderSession judges freshness by watching the
 * status change between reads, so it keeps state under its own lock, and expect must reset it for
 * a new sender.
 */
#include "tray/supervise/liveness.h"

#include <cstdlib>
#include <mutex>

#include "common/process/stop_event.h"
#include "common/files/data_folder.h"
#include "common/files/file_cache.h"
#include "common/json/json_fields.h"
#include "common/time.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "platform/process/kernel_objects.h"
#include "tray/supervise/sender_control.h"
#include "tray/supervise/unknown_sender.h"

namespace qv {

LivenessDecision decide_liveness(const LivenessEvidence& e) {
    LivenessDecision d;
    // The remembered sender is kept while nothing proves it alive and the status still shows the
    // same instance sending with no stop requested.
    const bool keep = e.event != 1 && e.lock != 1 && e.sending == 1 && e.stop != 1 && e.inst == e.remembered;
    bool remembered = !e.remembered.empty();
    if (remembered && !keep) {
        d.forget = true;
        remembered = false;
    }
    bool via_remember = false;
    // The order matters: a running child, a held lock or an existing event outweighs what the
    // status says, which can be left over from a sender that ended.
    if (e.child == 1 || e.lock == 1 || e.event == 1) {
        d.result = Liveness::alive;
    } else if (e.child == 2) {
        d.result = Liveness::unknown;
    } else if (e.lk == 1 && e.lock == 0) {
        d.result = Liveness::gone;
    } else if (e.event == -1) {
        d.result = Liveness::unknown;
        via_remember = true;
    } else if (e.sending != 1 || e.stop == 1) {
        d.result = Liveness::gone;
    } else if (e.sess >= 0 && e.sess == e.mine) {
        // The event lookup found nothing and the status comes from this session, so the sender has
        // ended.
        d.result = Liveness::gone;
    } else if (remembered || e.age < 3000) {
        // With sending 1, another session and an age of 2000, the answer is unknown and the
        // instance is remembered; at an age of 5000 it is still unknown, because it is remembered.
        d.result = Liveness::unknown;
        via_remember = true;
    } else {
        d.result = Liveness::gone;
    }
    if (d.result == Liveness::gone && !e.remembered.empty()) d.forget = true;
    // forget and remember can both be set, when a new instance takes the place of the remembered
    // one.
    if (via_remember && e.child == 0 && !remembered) d.remember = true;
    return d;
}

std::uint64_t status_age_ms(std::string_view s, std::int64_t now_ms, std::uint64_t tick_ms) {
    const std::int64_t u = json_field_int(s, "updated_utc_ms");
    // The sign is dropped, so a stamp 2000 ms ahead of the clock gives an age of 2000.
    if (u > 0) return static_cast<std::uint64_t>(std::llabs(now_ms - u));
    const std::int64_t t = json_field_int(s, "updated_ms");
    // A tick later than the current one wraps to a huge age and so counts as old.
    if (t >= 0) return tick_ms - static_cast<std::uint64_t>(t);
    return age_unknown;
}

std::filesystem::path sender_status_path() { return data_folder() / "sender-status.json"; }

std::string status_with_lease(std::string text, std::uint64_t write_time, bool time_known) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text.empty()) return "null";
    // Needs three bytes because {} has no member to put a comma after; {"seq":5} with time 99
    // becomes {"seq":5,"_lease":99}.
    if (time_known && text.size() >= 3 && text.back() == '}') {
        // Clearing the top bit keeps the number within the signed 64-bit range it is read back
        // into.
        text.insert(text.size() - 1, ",\"_lease\":" + std::to_string(write_time & 0x7FFFFFFFFFFFFFFFULL));
    }
    return text;
}

namespace {

// One read of the status file: its text with the lease spliced in; false
// when it cannot be opened.
bool read_status_file(const std::filesystem::path& path, std::string& out) {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::all;
    if (qvplat::open_file(path, o, f) != qvplat::Err::ok) return false;
    std::string text(8191, '\0');
    std::size_t got = 0, total = 0;
    // Repeats because a read may return less than asked; an error ends the loop and keeps the
    // bytes so far.
    while (total < text.size() && f.read(text.data() + total, text.size() - total, got) == qvplat::Err::ok &&
           got > 0)
        total += got;
    text.resize(total);
    qvplat::FileInfo info;
    const bool known = f.info(info) == qvplat::Err::ok;
    out = status_with_lease(std::move(text), info.write_time, known);
    return true;
}

}  // namespace

std::string read_sender_status() {
    // Every state poll reads the file, most often unchanged: the cache hands
    // out the last text while the name shows the same file, size and times
    // (the lease comes from the write time, so it is the same too).
    const std::filesystem::path path = sender_status_path();
    std::string text;
    if (!small_file_cache().read(path, [&path](std::string& out) { return read_status_file(path, out); }, text))
        return "null";
    return text;
}

std::string sender_status_inst() { return json_field_str_full(read_sender_status(), "inst"); }

int sender_stop_event_state() {
    qvplat::KernelHandle h;
    const qvplat::Err e = qvplat::open_event(sender_stop_event_name, qvplat::kaccess::synchronize, h);
    if (e == qvplat::Err::ok) return 1;
    if (e == qvplat::Err::file_not_found) return 0;
    // Any other error leaves it open whether the event exists, so it is kept apart from 0.
    return -1;
}

int sender_lock_state() {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::all;
    o.flags = qvplat::open_flag::missing_as_one;  // missing either way: no Sender holds it
    const qvplat::Err e = qvplat::open_file(data_folder() / "sender.lock", o, f);
    if (e == qvplat::Err::ok) return 0;
    if (e == qvplat::Err::sharing_violation) return 1;
    return -1;
}

bool sender_running() {
    if (sender_stop_event_state() != 0) return true;
    return reap_sender();
}

Liveness sender_liveness() {
    std::string status;
    return sender_liveness(status);
}

Liveness sender_liveness(std::string& status) {
    LivenessEvidence e;
    e.event = sender_stop_event_state();
    SenderControl& c = sender_control();
    bool ended = false;
    {
        std::lock_guard guard(c.child_lock);
        if (c.child) {
            if (c.child->wait(0))
                ended = true;
            else
                e.child = 1;
        }
    }
    if (ended) reap_sender();
    status = read_sender_status();
    const std::string& s = status;
    e.age = status_age_ms(s, static_cast<std::int64_t>(filetime_ms()), qvplat::tick_count_ms());
    e.sending = json_field_int(s, "sending");
    e.stop = json_field_int(s, "stop_requested");
    // A missing member gives -1, so it cannot match this session.
    e.sess = s.size() >= 7 && s.find("\"sess\":") != std::string::npos ? json_field_int(s, "sess") : -1;
    e.inst = json_field_str_full(s, "inst");
    // An empty remembered name means none, so a sender without a name gets ? and can still be
    // remembered.
    if (e.inst.empty()) e.inst = "?";
    e.lk = json_field_int(s, "lk");
    e.mine = static_cast<std::int64_t>(qvplat::current_session_id());
    e.lock = sender_lock_state();

    // Held from load to save, so another caller cannot change the remembered sender between the
    // decision and its use.
    std::lock_guard guard(unknown_sender_lock());
    load_unknown_sender();
    UnknownSender& u = unknown_sender();
    const std::string before_inst = u.inst;
    const std::int64_t before_time = u.stop_time;
    e.remembered = u.inst;
    const LivenessDecision d = decide_liveness(e);
    if (d.forget) u = UnknownSender{"", 0, "", true};
    // Comes after the forget line, so that with both set the new instance is what remains.
    if (d.remember) u = UnknownSender{e.inst, 0, current_boot_stamp(), true};
    if (u.inst != before_inst || u.stop_time != before_time) save_unknown_sender();
    return d.result;
}

void SenderSession::expect(std::string_view inst) {
    std::lock_guard guard(lock_);
    expected_ = inst;
    observed_.clear();
    seq_ = -1;
    lease_ = -1;
    seen_ = false;
    change_ = 0;
}

std::string SenderSession::inst() {
    std::lock_guard guard(lock_);
    return expected_;
}

void SenderSession::observe(std::string_view inst, std::int64_t seq, bool retry, std::int64_t lease,
                            std::uint64_t now) {
    if (!seen_ || inst != observed_) {
        observed_ = inst;
        seq_ = seq;
        retry_ = retry;
        lease_ = lease;
        seen_ = true;
        // 0 means no change seen. A first sight counts as fresh just when an instance is expected,
        // since fresh has already matched its name; otherwise the file may be a leftover, and a
        // later change must prove it live.
        change_ = expected_.empty() ? 0 : (now == 0 ? 1 : now);
    } else if (seq != seq_ || retry != retry_ || lease != lease_) {
        seq_ = seq;
        retry_ = retry;
        lease_ = lease;
        change_ = now == 0 ? 1 : now;
    }
}

bool SenderSession::fresh(std::string_view s, std::uint64_t age, std::uint64_t now) {
    const std::string inst = json_field_str_full(s, "inst");
    const std::int64_t seq = json_field_int(s, "seq");
    const bool retry = json_field_int(s, "retry") == 1;
    const std::int64_t lease = json_field_int(s, "_lease");
    std::lock_guard guard(lock_);
    // Returns before observe, so another sender's status does not disturb the record.
    if (!expected_.empty() && inst != expected_) return false;
    if (inst.empty()) return age <= 3000;
    observe(inst, seq, retry, lease, now);
    // With the last change at 50000 a status is fresh up to 53000, or up to 60000 while retry is
    // 1.
    return change_ != 0 && now - change_ <= (retry ? 10000u : 3000u);
}

SenderSession& sender_session() {
    static SenderSession s;
    return s;
}

bool sender_status_fresh(std::string_view s, bool alive) {
    if (s.empty() || s == "null" || !alive) return false;
    const std::uint64_t age = status_age_ms(s, static_cast<std::int64_t>(filetime_ms()), qvplat::tick_count_ms());
    return sender_session().fresh(s, age, qvplat::tick_count_ms());
}

bool sender_status_usable(std::string_view s) {
    return s != "null" && sender_status_fresh(s, sender_liveness() != Liveness::gone);
}

bool sender_sending() {
    if (sender_liveness() == Liveness::gone) return false;
    const std::string s = read_sender_status();
    return json_field_int(s, "sending") == 1 && sender_status_usable(s);
}

bool stop_acknowledged_of(std::string_view s, std::string_view e, std::int64_t t) {
    const std::int64_t u = json_field_int(s, "updated_utc_ms");
    const std::string inst = json_field_str_full(s, "inst");
    const bool stop = json_field_int(s, "stop_requested") == 1;
    // Two known names decide it alone; the times serve just when a name is missing.
    if (!inst.empty() && !e.empty()) return stop && inst == e;
    return stop && u > 0 && t > 0 && u >= t;
}

bool stop_acknowledged() {
    return stop_acknowledged_of(read_sender_status(), sender_session().inst(),
                                sender_control().spawn_time_ms.load());
}

}  // namespace qv
