/*
 * Keeps one session open to the paired PC and exchanges a status message for an answer on it at a
 * steady pace. run() loops over pass(), and one pass checks the pairing, reconnects if the socket
 * is gone, builds and sends the message, reads the answer and publishes it into the shared
 * SenderState. The telemetry epoch in one answer decides whether the next message carries
 * telemetry, so that data always lags one exchange behind. Any failed exchange goes through
 * reset(), which clears the published link values and remembers the epoch for a later link-drop
 * report. State members under status_mu are copied out or written in short locked blocks, so the
 * mutex is not held during network calls.
 */
#include "sender/status/status_link.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/sound_capture.h"
#include "capture/anticheat.h"
#include "common/files/data_folder.h"
#include "common/files/file_read.h"
#include "diag/telemetry.h"
#include "platform/system/clock.h"
#include "common/json/json_fields.h"
#include "common/time.h"
#include "link/handshake.h"
#include "link/policy.h"
#include "platform/process/thread_start.h"

namespace qvsend {

StatusLinkDeps StatusLinkDeps::real() {
    StatusLinkDeps d;
    d.now = [] { return qv::now_seconds(); };
    d.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    d.unix_s = [] { return qv::unix_now(); };
    d.read_test_request = [] { return qv::read_data_file_small("test-request.txt").substr(0, 31); };
    d.anticheat_running = [] { return qvcap::anticheat_running(); };
    d.anticheat_probe = [] { return qvcap::anticheat_probe(); };
    d.line = [](const std::string& l) {
        // Flushed at once because standard output is buffered when it goes to a pipe or file, and
        // the line would otherwise show up late.
        std::fputs(l.c_str(), stdout);
        std::fflush(stdout);
    };
    d.tick_ms = [] { return qvplat::tick_count_ms(); };
    d.unix_ms = [] { return qvplat::unix_time_ms(); };
    d.consent_apply = [](bool on, std::int64_t ms) { qvdiag::telemetry_consent_apply(on, ms); };
    d.sent_save = [](const std::string& members, std::int64_t ms) {
        const std::string record = qvdiag::telemetry_sent_record(members, ms);
        if (!record.empty()) qvdiag::telemetry_sent_save(qv::data_folder(), record, ms);
    };
    d.deleted_mark = [] { return qvdiag::telemetry_deleted_mark(qv::data_folder()); };
    return d;
}

StatusLink::StatusLink(qvlink::Pairing pairing, SenderState& st, StatusLinkConfig cfg, StatusLinkDeps deps)
    : pairing_(std::move(pairing)), st_(st), cfg_(std::move(cfg)), deps_(std::move(deps)) {}

// The pairing secret is wiped only here and not at the end of run(), because pass() needs it each
// time it opens a session.
StatusLink::~StatusLink() {
    sess_.wipe();
    qvlink::close_socket(conn_.sock);
    pairing_.wipe_secret();
}

// Remembers the epoch that was active when the link broke, but only after a good reply and only if
// no earlier drop is still waiting. The epoch must be read before status_link_reset() sets it to
// 0. It leaves the socket alone, so callers close it themselves.
void StatusLink::reset() {
    const std::int64_t old = st_.telemetry_epoch.load();
    if (good_reply_seen_ && old > 0 && drop_epoch_ == 0) drop_epoch_ = old;
    rtt_ = -1;
    status_link_reset(st_);
}

// Text without a leading number gives 0, which pass() takes as no request. Parsing stops at the
// first non-digit, so "42" followed by a line break gives 42.
std::int64_t StatusLink::test_request_value() {
    const std::string text = deps_.read_test_request();
    return std::strtoll(text.c_str(), nullptr, 10);
}

void StatusLink::run() {
    st_.telemetry_epoch.store(0);
    {
        std::lock_guard<std::mutex> lock(st_.status_mu);
        st_.rx.ctl_link = 0;
    }
    if (!st_.stop.load()) {
        while (true) {
            deps_.sleep_ms(100);
            if (!pass()) break;
            if (st_.stop.load()) break;
        }
    }
    // When the pairing ended, the published link values are cleared; on a stop they are left as
    // they are.
    if (!st_.stop.load()) reset();
    sess_.wipe();
    qvlink::close_socket(conn_.sock);
}

bool StatusLink::pass() {
    if (!pairing_.paired) return false;
    if (pairing_.expiry != 0) {
        const std::int64_t now_unix = deps_.unix_s();
        // An unreadable clock (-1) ends the loop just like a pairing that has run out, and the
        // expiry second itself already counts as ended. Expiry 0 means no limit.
        if (now_unix < 0 || now_unix >= pairing_.expiry) return false;
    }
    const double now = deps_.now();
    // run() calls this about every 100 ms, so most calls end here until the next send time is
    // reached.
    if (now < next_send_) return true;
    double fast_until = 0.0;
    std::string apps, fragment;
    {
        std::lock_guard<std::mutex> lock(st_.status_mu);
        fast_until = st_.rx.fast_until;
        apps = st_.track_list;
        fragment = st_.stats_fragment;
    }
    const double period = now < fast_until ? 0.5 : 2.0;
    // Set before any network call, so a failed connect or exchange also waits a full period before
    // the next try.
    next_send_ = now + period;
    const bool opened_now = !conn_.sock.valid();

    if (opened_now) {
        int outcome = 0;
        const bool ok = qvlink::open_session(pairing_, conn_, sess_, &outcome);
        if (!ok) {
            // reset() has to come before the lock and the store: it takes status_mu itself, which
            // is not recursive, and it sets ctl_link to 0, which would erase the outcome.
            reset();
            std::lock_guard<std::mutex> lock(st_.status_mu);
            st_.rx.ctl_link = outcome;
            return true;
        }
        std::lock_guard<std::mutex> lock(st_.status_mu);
        st_.rx.ctl_link = outcome;
    }
    const int version = sess_.version();
    const bool sealed = version >= 3;

    // The test request: a changed id is announced for 10 seconds.
    const std::int64_t test_value = test_request_value();
    std::int64_t asked_test = 0;
    if (!test_read_once_) {
        // The id found on the first read is only the baseline, so a request file left from an
        // earlier run is not announced.
        test_baseline_ = test_value;
        test_read_once_ = true;
    } else if (test_value != 0 && test_value != test_baseline_) {
        // The id becomes the new baseline, so writing the same id again starts nothing. At the 2 s
        // pace a change is repeated in about five messages.
        test_baseline_ = test_value;
        test_change_time_ = now;
    }
    if (test_change_time_ > 0 && now - test_change_time_ < 10.0) asked_test = test_baseline_;

    StatusMessageInput in;
    in.apps = apps;
    in.session_version = version;
    in.srt_ms = cfg_.srt_ms;
    in.card = cfg_.card;
    in.selfstim = st_.self_stimulus.load();
    in.cast_id = st_.cast_id.load();
    in.exclusion_state = qvaudio::keep_off_state().exclude_state.load();
    in.cue_tag = cfg_.cue_tag;
    in.inst = cfg_.inst;
    in.stop_requested = st_.stop_requested.load();
    in.stats_fragment = fragment;
    in.want_test = asked_test;
    in.link_v4_enabled = qvlink::link_v4_enabled();
    // Read once, so the answer is later compared with the very epoch this message was built for.
    const std::int64_t epoch = st_.telemetry_epoch.load();
    if (sealed && epoch > 0) {
        TelemetryInput t;
        t.epoch = epoch;
        t.card = cfg_.card;
        t.rtt_cs = rtt_;
        t.link_drop = link_drop_pending_;
        if (cfg_.previous_crash > 0 && deps_.deleted_mark) {
            // A crash from before the user's last delete is never reported.
            const std::uint64_t ft = cfg_.previous_crash;
            // FILETIME counts 100 ns steps from 1601, so dividing by 10000 gives milliseconds, and
            // the constant moves the start to 1970. For example 133000000000000000 becomes
            // 13300000000000 and then 1655526400000. Times before 1970 become 0 instead of
            // wrapping around.
            const std::uint64_t crash_ms = ft / 10000 > 11644473600000ULL ? ft / 10000 - 11644473600000ULL : 0;
            if (crash_ms <= static_cast<std::uint64_t>(deps_.deleted_mark())) cfg_.previous_crash = 0;
        }
        t.sender_crash = cfg_.previous_crash;
        std::lock_guard<std::mutex> lock(st_.status_mu);
        // Encoder figures must belong to this epoch and be fresh: younger than 2 s at the 2 s
        // pace, younger than 3.5 s at the 0.5 s pace.
        t.encode_current = st_.encode_epoch == epoch && now - st_.encode_time < 4.0 - period;
        t.encode_cs = st_.encode_cs;
        t.late_bp = st_.late_bp;
        in.telemetry = telemetry_block(t);
    }
    last_message_ = build_status_message(in);

    std::string answer, line;
    const std::string out = qvlink::seal(sess_, last_message_);
    // The steps run left to right and stop at the first failure. Each of them ends in the same
    // way: values reset, socket closed, and a new session on a later pass.
    if (out.empty() || out.size() > 131072 || !conn_.send_line(out) || !conn_.recv_line(line, 2000) ||
        !qvlink::frame_opened(qvlink::open_frame(sess_, line, answer), "status link")) {
        reset();
        qvlink::close_socket(conn_.sock);
        return true;
    }

    // The Streaming PC offers the newer link: mark the pairing and reconnect.
    if (qv::json_field_int(answer, "v4c") == 1 && version != 4 && qvlink::link_v4_enabled()) {
        bool marked = false;
        {
            std::lock_guard<std::mutex> lock(qvlink::pin_mutex(pairing_.kid));
            marked = qvlink::write_v4_marker(pairing_.kid);
        }
        deps_.line(std::string("link: the link offer was changed on the network (both PCs do the newer link); closed") +
                   (marked ? ", this pairing now needs the newer link" : ", but the link setting could not be saved") +
                   "\n");
        reset();
        qvlink::close_socket(conn_.sock);
        sess_.wipe();
        std::lock_guard<std::mutex> lock(st_.status_mu);
        // Stored after reset(), which sets ctl_link to 0. The value -5 means the marker was saved,
        // -4 that it was not.
        st_.rx.ctl_link = marked ? -5 : -4;
        return true;
    }
    // A pairing already marked for the newer link does not accept a version 3 session, so this
    // answer is dropped before anything from it is published.
    if (version == 3 && qvlink::read_v4_marker(pairing_.kid) != 0) {
        reset();
        qvlink::close_socket(conn_.sock);
        sess_.wipe();
        return true;
    }

    good_reply_seen_ = true;
    const double reply_time = deps_.now();
    std::int64_t q = sealed ? std::max<std::int64_t>(qv::json_field_int(answer, "telemetry_epoch"), 0) : 0;
    // A record is saved only when the answer returns the epoch the telemetry was sent under, and
    // at most once in 60 seconds.
    if (!in.telemetry.empty() && q == epoch && deps_.sent_save && deps_.tick_ms &&
        deps_.tick_ms() >= next_telemetry_record_) {
        next_telemetry_record_ = deps_.tick_ms() + 60000;
        deps_.sent_save(in.telemetry, deps_.unix_ms ? deps_.unix_ms() : 0);
    }
    st_.telemetry_epoch.store(q);
    // A pending drop has gone out once this reply is in, so it is cleared. Otherwise a remembered
    // drop becomes pending only if the other side still uses the same epoch, and the next message
    // reports it; with a different epoch it is forgotten.
    if (link_drop_pending_) {
        link_drop_pending_ = false;
        drop_epoch_ = 0;
    } else if (drop_epoch_ != 0) {
        link_drop_pending_ = q == drop_epoch_;
        if (!link_drop_pending_) drop_epoch_ = 0;
    }
    if (deps_.consent_apply) deps_.consent_apply(q > 0, deps_.unix_ms ? deps_.unix_ms() : 0);
    if (q != epoch) rtt_ = -1;

    // Runs after reply_time was taken, so the extra exchange for the acknowledgement does not
    // count towards the round trip.
    if (cfg_.card || st_.self_stimulus.load()) handle_sync(answer);

    AnswerContext ctx;
    ctx.sealed = sealed;
    ctx.reply_time = reply_time;
    ctx.now = now;
    ctx.cue_tag = cfg_.cue_tag;
    ctx.asked_test_id = asked_test;
    publish_answer(st_, answer, ctx);
    // next_send_ - period is the start of this pass, so the difference is the exchange time,
    // scaled to hundredths of a millisecond: 0.0123 s gives 1230. A pass that opened the session
    // is left out because connecting would be counted too.
    if (q > 0 && q == epoch && !opened_now) rtt_ = std::llround((reply_time - (next_send_ - period)) * 100000.0);
    else rtt_ = -1;
    return true;
}

void StatusLink::handle_sync(const std::string& answer) {
    const std::int64_t id = card_sync_request_id(answer);
    if (id <= 0) return;
    // An id above 0 means the object was found, so this position is valid.
    const std::size_t at = answer.find("\"card_sync\":{");
    if (answer.find("\"stop\":1", at) != std::string::npos) {
        // A stop counts only for an id this side has handled or is holding, and last_stop_id_
        // makes a repeated stop act once.
        if ((id == last_sync_id_ || id == st_.card_sync_id.load() || id == st_.self_sync_id.load()) &&
            id != last_stop_id_) {
            last_stop_id_ = id;
            st_.card_sync_id.store(0);
            st_.self_sync_id.store(0);
            st_.sync_stop.store(true);
            deps_.line("card sync: the streaming PC said stop (id " + std::to_string(id) + ")\n");
        }
        // Remembered even when the stop was not acted on, so a later start with the same id is
        // ignored.
        last_sync_id_ = id;
        return;
    }
    if (id == last_sync_id_) return;
    const bool self = card_sync_is_self(answer);
    const bool refusal = cfg_.card && !self && deps_.anticheat_running();
    const int probe = (!cfg_.card && self) ? deps_.anticheat_probe() : 0;
    const bool busy = st_.self_sync_busy.load() || st_.self_sync_id.load() != 0;
    const SyncDecision d = sync_request_decision(cfg_.card, self, st_.self_stimulus.load(), refusal, probe, busy);
    // Code 0 leaves the id unrecorded and unanswered, so the same request is judged again with the
    // next answer.
    if (d.code == 0) return;
    last_sync_id_ = id;
    if (d.code == 1) (self ? st_.self_sync_id : st_.card_sync_id).store(id);
    const std::string ids = std::to_string(id);
    if (self)
        deps_.line("self sync check: asked by the streaming PC (id " + ids + "): " +
                   (d.code == 1 ? std::string("starting") : "refused, " + d.reason) + "\n");
    else
        deps_.line("card sync: asked by the streaming PC (id " + ids + "): " +
                   (refusal ? "refused, an anti-cheat service is running" : "starting") + "\n");
    std::string line, ack;
    const std::string out = qvlink::seal(sess_, card_sync_ack(id, d));
    // The reply to the acknowledgement must be read here, or the next pass would take it for its
    // status answer. Its content is not used.
    if (out.empty() || !conn_.send_line(out) || !conn_.recv_line(line, 2000) ||
        !qvlink::frame_opened(qvlink::open_frame(sess_, line, ack), "status link"))
        qvlink::close_socket(conn_.sock);
}

// The lambda shares ownership, so the link lives as long as the thread's function. The state is
// held by reference and must outlive the thread.
std::thread start_status_link(qvlink::Pairing pairing, SenderState& st, StatusLinkConfig cfg, StatusLinkDeps deps) {
    auto link = std::make_shared<StatusLink>(std::move(pairing), st, std::move(cfg), std::move(deps));
    return qvplat::start_thread("status-link", [link] { link->run(); });
}

}  // namespace qvsend
