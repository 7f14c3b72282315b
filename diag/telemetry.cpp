/*
 * Builds and checks a one-line JSON sample of usage numbers and keeps it, the consent time and the
 * delete mark as small files in one folder. A record made by telemetry_sent_record goes to disk
 * through telemetry_sent_save, and telemetry_sent_load takes it back only if telemetry_sent_check,
 * using the same telemetry_fields parser, accepts it. Saving, marking consent and deleting hold
 * the telemetry lock; the two writers then compare their own time with the delete mark, so data
 * older than a delete cannot come back after it.
 */
#include "diag/telemetry.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/files/lock_file.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"

namespace qvdiag {
namespace {

constexpr std::array<std::string_view, 7> member_names = {"telemetry_epoch", "capture_card", "rtt_cs", "link_drop",
                                                          "sender_crash",    "encode_cs",    "late_bp"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 0 missing, 1 a regular file, -1 a reparse point or unreadable attributes.
int file_state(const std::filesystem::path& p) {
    qvplat::FileInfo info;
    const qvplat::Err e = qvplat::get_attributes(p, info);
    if (e == qvplat::Err::file_not_found || e == qvplat::Err::path_not_found) return 0;
    if (e != qvplat::Err::ok || info.reparse_point) return -1;
    return 1;
}

// What telemetry_consent_apply last achieved: state 1 for a consent file in place, 0 for none, -1
// for unknown or failed. The mark is the delete mark it was done under, so a later delete makes
// the entry stale.
struct ConsentCache {
    std::mutex mu;
    int state = -1;
    std::int64_t mark = 0;
};
ConsentCache& consent_cache() {
    static ConsentCache c;
    return c;
}

}  // namespace

// Walks the text piece by piece and keeps the order of the input: ,"rtt_cs":12,"late_bp":5 becomes
// "rtt_cs":12,"late_bp":5. An empty text also gives an empty result, so callers can't tell it from
// a refused one.
std::string telemetry_fields(std::string_view text) {
    std::string out;
    std::array<bool, member_names.size()> seen{};
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 1 >= text.size() || text[i] != ',' || text[i + 1] != '"') return {};
        const std::size_t name_start = i + 2;
        const std::size_t quote = text.find('"', name_start);
        if (quote == std::string_view::npos || quote + 1 >= text.size() || text[quote + 1] != ':') return {};
        const std::string_view name = text.substr(name_start, quote - name_start);
        std::size_t k = 0;
        while (k < member_names.size() && member_names[k] != name) ++k;
        if (k == member_names.size() || seen[k]) return {};
        seen[k] = true;
        std::size_t j = quote + 2;
        const std::size_t digits_start = j;
        while (j < text.size() && is_digit(text[j])) ++j;
        const std::size_t digits = j - digits_start;
        // The digits are copied as text and never converted, so 19 of them cannot overflow here. A
        // sign leaves zero digits and is refused.
        if (digits < 1 || digits > 19) return {};
        // Only a comma or the end may follow the digits, which refuses 1.5; a comma at the very
        // end fails at the top of the next round.
        if (j < text.size() && text[j] != ',') return {};
        if (!out.empty()) out += ",";
        out += "\"" + std::string(name) + "\":" + std::string(text.substr(digits_start, digits));
        i = j;
    }
    return out;
}

std::string telemetry_sent_record(std::string_view members, std::int64_t now_ms) {
    const std::string fields = telemetry_fields(members);
    if (fields.empty()) return {};
    std::string r = "{\"v\":1,\"at_utc_ms\":" + std::to_string(now_ms) + ",\"to\":\"live_pc\",\"sent\":{" + fields + "}}\n";
    return r.size() > 1024 ? std::string() : r;
}

std::int64_t telemetry_deleted_mark(const std::filesystem::path& folder) {
    const std::filesystem::path p = folder / "telemetry-sent.deleted";
    const int state = file_state(p);
    if (state == 0) return 0;
    if (state < 0) return -1;
    qvplat::File f;
    if (qvplat::open_file(p, {qvplat::file_access::read, qvplat::file_share::read | qvplat::file_share::remove,
                              qvplat::Disposition::open_existing, qvplat::open_flag::open_reparse_point},
                          f) != qvplat::Err::ok)
        return -1;
    char buf[31];
    std::size_t got = 0;
    // The buffer is larger than the 20 digits a 64-bit number can need, so a longer file shows up
    // as too long instead of being cut to a plausible number.
    if (f.read(buf, sizeof buf, got) != qvplat::Err::ok || got < 1 || got > 20) return -1;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < got; ++i) {
        if (!is_digit(buf[i])) return -1;
        v = v * 10 + static_cast<std::uint64_t>(buf[i] - '0');  // wraps like the unsigned reading it is
    }
    // Values above the signed range turn negative; callers that compare the mark cast it back to
    // unsigned and get the full number again.
    return static_cast<std::int64_t>(v);
}

bool telemetry_consent_mark(const std::filesystem::path& folder, std::uint64_t now_ft, std::int64_t now_ms) {
    qvplat::File lock = qv::open_telemetry_lock(folder);
    if (!lock.valid()) return false;
    // As unsigned, the -1 of an unusable mark is the largest number, so it blocks the write like a
    // delete in the far future. An equal time is blocked too: with mark 1000, 1000 is refused and
    // 1001 passes.
    if (static_cast<std::uint64_t>(telemetry_deleted_mark(folder)) >= static_cast<std::uint64_t>(now_ms)) return false;
    const std::filesystem::path p = folder / "telemetry-consent-since";
    if (file_state(p) == 1) return true;
    return qv::atomic_write_guarded(p, std::to_string(now_ft));
}

// The mark is read before the work. If a delete lands in between, the cache keeps the older mark
// and the next call does the work again.
void telemetry_consent_apply(bool on, std::int64_t now_ms) {
    const std::filesystem::path folder = qv::data_folder();
    const std::int64_t mark = telemetry_deleted_mark(folder);
    ConsentCache& c = consent_cache();
    std::lock_guard<std::mutex> guard(c.mu);
    // A failed attempt left -1, which equals neither answer, so it is retried on the next call.
    if (c.state == (on ? 1 : 0) && c.mark == mark) return;
    if (on) {
        // No lock is taken in this branch because telemetry_consent_mark takes it itself.
        if (telemetry_consent_mark(folder, qvplat::file_time_now(), now_ms)) {
            c.state = 1;
            c.mark = mark;
        } else {
            c.state = -1;
        }
        return;
    }
    qvplat::File lock = qv::open_telemetry_lock(folder);
    if (!lock.valid()) {
        c.state = -1;
        return;
    }
    const std::filesystem::path p = folder / "telemetry-consent-since";
    if (file_state(p) == 1) qvplat::delete_file(p);
    // A second look at the file decides, not the result of the delete; a file that was already
    // missing counts as done.
    if (file_state(p) == 0) {
        c.state = 0;
        c.mark = mark;
    } else {
        c.state = -1;
    }
}

std::uint64_t telemetry_consent_since() {
    const std::filesystem::path p = qv::data_folder() / "telemetry-consent-since";
    qvplat::File f;
    if (qvplat::open_file(p, {qvplat::file_access::read, qvplat::file_share::all, qvplat::Disposition::open_existing,
                              qvplat::open_flag::none},
                          f) != qvplat::Err::ok)
        return 0;
    // One byte stays unread and zero, so sscanf finds the end of the text even when the file fills
    // the buffer.
    char buf[64] = {};
    std::size_t got = 0;
    if (f.read(buf, sizeof buf - 1, got) != qvplat::Err::ok) return 0;
    unsigned long long v = 0;
    if (std::sscanf(buf, "%llu", &v) != 1) return 0;
    return v;
}

// The record goes to a temporary file that then replaces the target, so a failure on the way
// leaves the previous sample in place. Only the length of the record is checked here; its form is
// checked on loading.
bool telemetry_sent_save(const std::filesystem::path& folder, std::string_view record, std::int64_t now_ms) {
    if (record.empty() || record.size() > 1024) return false;
    qvplat::File lock = qv::open_telemetry_lock(folder);
    if (!lock.valid()) return false;
    if (static_cast<std::uint64_t>(telemetry_deleted_mark(folder)) >= static_cast<std::uint64_t>(now_ms)) return false;
    const std::filesystem::path target = folder / "telemetry-sent.json";
    const std::filesystem::path temp = folder / "telemetry-sent.json.tmp";
    // A temporary file left by an interrupted save would make create_new fail.
    if (file_state(temp) == 1) qvplat::delete_file(temp);
    qvplat::File f;
    if (qvplat::open_file(temp, {qvplat::file_access::write, qvplat::file_share::none, qvplat::Disposition::create_new,
                                 qvplat::open_flag::open_reparse_point},
                          f) != qvplat::Err::ok)
        return false;
    // Flushed before the move, so the target name does not come to stand for data that was not yet
    // written out.
    bool ok = qv::write_all(f, record) && f.flush() == qvplat::Err::ok;
    // Opened without sharing, so the handle has to be closed before the file can be moved.
    f.close();
    // A missing target or a regular file may be replaced, a reparse point may not.
    ok = ok && file_state(target) >= 0;
    ok = ok && qvplat::move_file(temp, target, qvplat::move_flag::replace_existing | qvplat::move_flag::write_through) ==
                   qvplat::Err::ok;
    if (!ok) qvplat::delete_file(temp);
    return ok;
}

std::string telemetry_sent_check(std::string_view text) {
    if (text.empty() || text.size() > 1024) return {};
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    // Copied before the prefixes are cut off below, because the whole line is the result.
    const std::string stripped(text);
    constexpr std::string_view head = "{\"v\":1,\"at_utc_ms\":";
    constexpr std::string_view middle = ",\"to\":\"live_pc\",\"sent\":{";
    if (!text.starts_with(head)) return {};
    text.remove_prefix(head.size());
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    if (digits < 1 || digits > 16) return {};
    text.remove_prefix(digits);
    if (!text.starts_with(middle) || !text.ends_with("}}")) return {};
    text.remove_prefix(middle.size());
    if (text.size() < 2) return {};
    const std::string_view inner = text.substr(0, text.size() - 2);
    // The stored list has no leading comma, so one is added for the parser. A refused list comes
    // back empty and differs from inner; an empty list skips the parser and is accepted.
    if (!inner.empty() && telemetry_fields("," + std::string(inner)) != inner) return {};
    return stripped;
}

bool telemetry_sent_load(const std::filesystem::path& folder, std::string& out) {
    out.clear();
    if (!qv::is_safe_dir_path(folder)) return false;
    qvplat::File f;
    if (qvplat::open_file(folder / "telemetry-sent.json",
                          {qvplat::file_access::read, qvplat::file_share::read | qvplat::file_share::remove,
                           qvplat::Disposition::open_existing, qvplat::open_flag::open_reparse_point},
                          f) != qvplat::Err::ok)
        return false;
    // One byte more than the limit, so a file that is too long gives a total of 1025 and is
    // refused rather than cut.
    std::string bytes(1025, '\0');
    std::size_t total = 0;
    while (total < bytes.size()) {
        std::size_t got = 0;
        if (f.read(bytes.data() + total, bytes.size() - total, got) != qvplat::Err::ok) return false;
        if (got == 0) break;
        total += got;
    }
    if (total > 1024) return false;
    bytes.resize(total);
    out = telemetry_sent_check(bytes);
    return !out.empty();
}

int telemetry_delete_local(const std::filesystem::path& folder) {
    qvplat::File lock = qv::open_telemetry_lock(folder);
    if (!lock.valid()) return -1;
    std::int64_t mark = qvplat::unix_time_ms();
    const std::int64_t old = telemetry_deleted_mark(folder);
    // Keeps the mark moving forward when the clock was set back: with an old mark of 5000 and a
    // clock at 4000, the new mark is 5001.
    if (old != -1 && old >= mark) mark = old + 1;
    // Written before anything is removed, so a stop halfway still blocks older writes. If it
    // fails, no file is touched.
    if (!qv::atomic_write_guarded(folder / "telemetry-sent.deleted", std::to_string(mark))) return -1;
    int left = 0;
    for (const char* name : {"telemetry-sent.json", "telemetry-sent.json.tmp", "telemetry-consent-since"}) {
        const std::filesystem::path p = folder / name;
        qvplat::FileInfo info;
        qvplat::Err e = qvplat::get_attributes(p, info);
        if (e == qvplat::Err::file_not_found || e == qvplat::Err::path_not_found) continue;
        qvplat::delete_file(p);
        // Attributes that can't be read count as still there; only a clear "not found" counts as
        // removed.
        e = qvplat::get_attributes(p, info);
        if (e != qvplat::Err::file_not_found && e != qvplat::Err::path_not_found) ++left;
    }
    return left;
}

}  // namespace qvdiag
