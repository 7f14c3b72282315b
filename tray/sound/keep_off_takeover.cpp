/*
 * Lets a restarted tray carry on the keep-off session of a sender that is already running. It
 * reads the session and acknowledged generations from the sender's status, adds what the last
 * record on disk knows if that belongs to the same session, then arms the watch and writes the
 * next record.
 */
#include "tray/sound/keep_off_takeover.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/json/json_fields.h"
#include "tray/sound/keep_off.h"

namespace qv {

namespace {

constexpr std::size_t kRecordMax = 200;

// A decimal line of 1 to 10 digits that fits in 32 bits.
bool u32_line(std::string_view s, std::uint32_t& out) {
    // Ten digits cannot overflow the 64-bit sum, so the range test after the loop is enough:
    // 4294967295 passes and 4294967296 does not.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// A status number as a generation: 0 when absent or out of range.
std::uint32_t status_gen(std::string_view status, std::string_view member) {
    const std::int64_t v = json_field_int(status, member);
    if (v <= 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return 0;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// Accepts exactly five lines, each ended by a newline, and leaves out untouched on failure. The
// name in the second line is not checked.
bool parse_record_head(std::string_view text, RecordHead& out) {
    if (text.empty() || text.size() > kRecordMax || text.back() != '\n') return false;
    std::string_view lines[5];
    std::size_t at = 0;
    for (auto& line : lines) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) return false;
        line = text.substr(at, nl - at);
        at = nl + 1;
    }
    RecordHead r;
    if (at != text.size() || !u32_line(lines[0], r.target) || !is_session_text(lines[2]) ||
        !u32_line(lines[3], r.generation) || r.generation == 0 || !u32_line(lines[4], r.tag))
        return false;
    r.session = lines[2];
    out = r;
    return true;
}

bool take_over_keep_off(std::string_view status, std::string_view name, std::string_view last_record,
                        std::uint64_t epoch, bool inspect) {
    const std::string session = json_field_str(status, "exclude_session");
    if (!is_session_text(session)) return false;
    std::uint32_t generation = std::max(status_gen(status, "exclude_ack_gen"), status_gen(status, "music_ack_gen"));
    std::uint32_t target = status_gen(status, "exclude_pid");
    std::uint32_t tag = 0;
    RecordHead last;
    // The earlier tray's last record may be past what the sender acknowledged;
    // a record at or below the sender's last taken generation is ignored.
    if (parse_record_head(last_record, last) && last.session == session) {
        // If the sender acknowledged 5 and the file holds 7, counting goes on from 7 and the
        // record written below is 8.
        generation = std::max(generation, last.generation);
        target = last.target;
        tag = last.tag;
    }
    if (target < 5) target = 0;

    std::lock_guard lock(keep_off_watch_lock());
    KeepOffWatch& w = keep_off_watch();
    // A Start or reset that came after the caller noted the epoch wins, and its state is left
    // alone.
    if (w.armed || w.epoch != epoch) return false;
    w.session = session;
    w.generation = generation;
    ++w.epoch;
    w.armed = true;
    w.reopen_kind = 0;
    w.reopen_deadline = 0;
    w.review_deadline = 0;
    w.closed = false;
    w.watched.clear();
    w.unchecked = w.was_unchecked = !inspect;
    w.target = target;
    // A known tag lets the monitor notice a reused pid; with 0 it fills the tag in from its first
    // good scan.
    w.tag = target != 0 ? tag : 0;
    w.start_tag = 0;
    // The target was not picked from the application list here, so the monitor does not climb to
    // its ancestors.
    w.open = false;
    w.lost_rewrite = 0;
    (void)write_exclude_record(w.target, name);
    return true;
}

}  // namespace qv
