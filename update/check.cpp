// The update check and the saved check record (update-check-play.json): the
// rollback guard and the back-off survive restarts, and the accepted feed is
// kept so an offered update is still on offer after a restart.
#include <algorithm>

#include "common/files/atomic_write.h"
#include "common/bytes/base64.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/text/text_parse.h"
#include "common/time.h"
#include "platform/files/files.h"
#include "update/fetch.h"
#include "update/updater.h"

namespace qvupdate {
namespace {

// The largest seq a feed can carry: json_safe_uint refuses numbers above the same bound.
constexpr std::int64_t kMaxSeq = 9007199254740992LL;  // 2^53
constexpr std::size_t kRecordPiece = 65536;
// load_record tests this before adding a piece, so with full 65536-byte reads it stops at eight
// pieces, 524288 bytes. A longer file is cut there, not refused.
constexpr std::size_t kRecordMax = 524287;

// Seconds to wait after a run of failed downloads: 15 minutes, an hour, four hours, then a day.
// check() caps the count at 4, which lands in the default case.
std::int64_t backoff_for(std::int64_t fails) {
    switch (fails) {
    case 1: return 900;
    case 2: return 3600;
    case 3: return 14400;
    default: return 86400;
    }
}

// Digests are compared as text with the lower-case one from read_signed_feed, so upper-case hex
// counts as malformed here.
bool lower_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// An equal version isn't newer, so a feed for the running version gives "current" and no offer.
bool newer_than_running(const std::string& version) {
    return qv::compare_versions(version.c_str(), kRunningVersion) > 0;
}

}  // namespace

std::filesystem::path Updater::record_path() const { return data_folder_ / kRecordFile; }

// Spreads checks out by an offset below range; range must not be 0, because it is the divisor.
std::int64_t Updater::jitter(std::int64_t range) { return static_cast<std::int64_t>(random_() % range); }

// Rebuilds rec_ from disk and, where the saved envelope still proves it, the offer too. The
// envelope's signature is checked again here, so the times and the offer are taken up only when
// the record's schema, seq and digest agree with a signed feed.
void Updater::load_record() {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::read;
    const qvplat::Err e = qvplat::open_file(record_path(), o, f);
    auto unreadable = [&] {
        state_ = "untrusted";
        reason_ = "state_unreadable";
        record_unreadable_ = true;
    };
    // No file is the normal first run and leaves the defaults. Any other failure sets
    // record_unreadable_, which makes check() and save_record() refuse, because the rollback
    // guard's last values are unknown.
    if (e == qvplat::Err::file_not_found || e == qvplat::Err::path_not_found) return;
    if (e != qvplat::Err::ok) return unreadable();
    std::string text;
    std::string piece(kRecordPiece, '\0');
    for (;;) {
        std::size_t got = 0;
        if (f.read(piece.data(), piece.size(), got) != qvplat::Err::ok) return unreadable();
        if (got == 0 || text.size() > kRecordMax) break;
        text.append(piece, 0, got);
    }

    CheckRecord r;
    r.seq = qv::json_field_int(text, "seq");
    r.last_attempt = qv::json_field_int(text, "last_attempt");
    r.last_checked = qv::json_field_int(text, "last_checked");
    r.last_verified = qv::json_field_int(text, "last_verified");
    r.next_check = qv::json_field_int(text, "next_check");
    r.fails = qv::json_field_int(text, "fails");
    r.version = qv::json_field_quoted_from(text, "version");
    r.digest = qv::json_field_quoted_from(text, "digest");
    const std::string env64 = qv::json_field_quoted_from(text, "env");
    // Negative numbers become 0 and fails is held to check()'s own cap of 4, so a damaged record
    // can't bring in values the code never writes.
    for (std::int64_t* v : {&r.seq, &r.last_attempt, &r.last_checked, &r.last_verified, &r.next_check, &r.fails})
        *v = std::max<std::int64_t>(*v, 0);
    r.fails = std::min<std::int64_t>(r.fails, 4);
    // No feed could reach a seq above the bound, so keeping it would make check() refuse every
    // later feed as older.
    if (r.seq > kMaxSeq) r.seq = 0;
    if (!is_plain_version(r.version)) r.version.clear();
    if (!lower_hex64(r.digest)) r.digest.clear();

    std::string env;
    if (!qv::base64_decode_lenient(env64, env)) env.clear();
    // Without a matching envelope the saved back-off isn't believed, but seq, version and digest
    // still stand as the rollback guard.
    auto forget_times = [&] { r.fails = r.next_check = r.last_attempt = 0; };
    if (env.empty()) {
        forget_times();
        rec_ = r;
        return;
    }
    // Time 0: a saved envelope with a positive expiry still reads.
    const FeedRecord feed = read_signed_feed(env, kind_, 0);
    if (feed.ok && qv::json_field_int(text, "schema") == 1 && feed.seq == r.seq && feed.digest == r.digest) {
        r.envelope = env;
        r.version = feed.version;
        // The envelope was read at time 0, so expiry is tested here against the real clock. An
        // expired or no longer newer feed stays in the record but isn't offered.
        if (qv::unix_now() < feed.expires_unix && newer_than_running(feed.version)) {
            latest_ = feed.version;
            notes_ = feed.notes;
            accepted_ = feed;
        }
        rec_ = r;
        return;
    }
    // The feed is genuine but the record disagrees with it, so the guard only moves up. With a
    // saved seq of 5 and a feed seq of 7 it becomes 7; with a saved 9 it stays 9 and keeps its own
    // digest.
    if (feed.ok) {
        if (feed.seq >= r.seq) {
            r.seq = feed.seq;
            r.digest = feed.digest;
        }
        if (r.version.empty() || qv::compare_versions(r.version.c_str(), feed.version.c_str()) < 0)
            r.version = feed.version;
    }
    forget_times();
    rec_ = r;
}

// Writes rec_ in the form load_record reads back; schema must stay 1 or the saved times and offer
// are dropped at the next start. check() calls this with lock_ held.
bool Updater::save_record() {
    // Leaves a file that couldn't be read as it is, rather than replacing its seq with defaults.
    if (record_unreadable_) return false;
    const std::string text = "{\"schema\":1,\"seq\":" + std::to_string(rec_.seq) + ",\"version\":\"" +
                             qv::json_escape_ctl_space(rec_.version) + "\",\"digest\":\"" +
                             qv::json_escape_ctl_space(rec_.digest) +
                             "\",\"last_attempt\":" + std::to_string(rec_.last_attempt) +
                             ",\"last_checked\":" + std::to_string(rec_.last_checked) +
                             ",\"last_verified\":" + std::to_string(rec_.last_verified) +
                             ",\"next_check\":" + std::to_string(rec_.next_check) +
                             ",\"fails\":" + std::to_string(rec_.fails) + ",\"env\":\"" +
                             qv::base64_encode(rec_.envelope) + "\"}\n";
    const qvplat::Err made = qvplat::create_directory(data_folder_);
    if (made != qvplat::Err::ok && made != qvplat::Err::already_exists) return false;
    return qv::atomic_write_tmp(record_path(), text);
}

// Runs one check and returns true only when a newer version was accepted and the record saved. The
// download runs without this function holding lock_, so a slow server doesn't keep other users of
// the lock waiting; the result is then judged and stored under one lock.
bool Updater::check() {
    {
        std::lock_guard lock(lock_);
        if (record_unreadable_) {
            state_ = "untrusted";
            reason_ = "state_unreadable";
            message_.clear();
            return false;
        }
    }
    // Taken before the download, so expiry and the next check both count from the start of the
    // attempt.
    const std::int64_t now = qv::unix_now();
    {
        std::lock_guard lock(lock_);
        rec_.last_attempt = now;
        state_ = "checking";
        reason_ = "none";
        message_.clear();
    }
    if (trusted_feed_keys().empty()) {
        set_state("unconfigured", "no_pins", "");
        return false;
    }
    if (auto why = safety_reason()) {
        set_state("deferred", *why, "");
        return false;
    }
    std::string body, fetch_error;
    FetchSinks sinks;
    sinks.body = &body;
    const bool fetched = fetch_https(feed_url(), sinks, kFeedMaxBytes, fetch_error, 5000);
    // Asked again because conditions may have changed during the download; the fetched body is
    // then dropped and rec_ keeps its guard and back-off.
    if (auto why = safety_reason()) {
        set_state("deferred", *why, "");
        return false;
    }

    std::lock_guard lock(lock_);
    if (!fetched) {
        // A third failure in a row, for example, sets fails to 3 and the next check 14400 to 14519
        // seconds after now.
        rec_.fails = std::min<std::int64_t>(rec_.fails + 1, 4);
        rec_.next_check = now + backoff_for(rec_.fails) + jitter(120);
        state_ = "offline";
        reason_ = "network";
        message_ = fetch_error;
        (void)save_record();
        return false;
    }
    FeedRecord feed = read_signed_feed(body, kind_, now);
    auto refuse = [&](const char* why) {
        feed.ok = false;
        feed.error = why;
    };
    if (feed.ok) {
        // The signature alone doesn't stop an old feed from being replayed, so it is held against
        // the record. The same seq passes with the same digest, which is the usual case when
        // nothing new is out. A higher seq must still not carry a lower version.
        if (feed.seq < rec_.seq)
            refuse("an older feed than one already seen");
        else if (feed.seq == rec_.seq && !rec_.digest.empty() && feed.digest != rec_.digest)
            refuse("changed feed at the same seq");
        else if (!rec_.version.empty() && qv::compare_versions(feed.version.c_str(), rec_.version.c_str()) < 0)
            refuse("an older version than one already seen");
    }
    rec_.last_checked = now;
    if (!feed.ok) {
        state_ = "untrusted";
        reason_ = "bad_feed";
        message_ = feed.error;
        (void)save_record();
        return false;
    }
    // Reached only by an accepted feed, so a refused one never moves the guard. The whole envelope
    // is kept so that load_record can verify it again.
    rec_.seq = feed.seq;
    rec_.version = feed.version;
    rec_.digest = feed.digest;
    rec_.envelope = body;
    rec_.last_verified = now;
    rec_.fails = 0;
    rec_.next_check = now + 86400 + jitter(3600);
    const bool newer = newer_than_running(feed.version);
    latest_ = newer ? feed.version : std::string();
    notes_ = newer ? feed.notes : std::string();
    accepted_ = feed;
    state_ = newer ? "available" : "current";
    reason_ = "none";
    // If the new seq isn't on disk, a restart would forget this feed and could accept an older
    // one, so the check fails instead of reporting an update.
    if (!save_record()) {
        state_ = "untrusted";
        reason_ = "state_write_failed";
        message_ = "couldn't save the update record";
        latest_.clear();
        return false;
    }
    return newer;
}

}  // namespace qvupdate
