/*
 * Condenses one-second measurements of a cast into minute records and cast totals, and reports
 * them through a ring file, a text log and a JSON fragment. CastRecorder drives the rest: start
 * resets the totals and opens the ring, second feeds the ring and the current minute, and end
 * flushes an unfinished minute. A minute is folded into the totals before its log line is built,
 * because that line prints both. The fragment goes into the shared SenderState under status_mu.
 * Reading the ring back is separate and accepts a record by its age, CRC and terminator.
 */
#include "sender/status/cast_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/bytes/crc32.h"
#include "common/logs.h"

namespace qvsend {
namespace {

// snprintf into a buffer of `capacity`, the result capped at capacity - 1.
template <typename... A>
std::string format_capped(std::size_t capacity, const char* fmt, A... args) {
    // Without this return, capacity - 1 below would wrap round to a huge size.
    if (capacity == 0) return {};
    std::string buf(capacity, '\0');
    const int n = std::snprintf(buf.data(), capacity, fmt, args...);
    if (n < 0) return {};
    // snprintf returns the length the full text would have had, so a 450-byte text with capacity
    // 400 is cut to 399 bytes here.
    buf.resize(std::min<std::size_t>(static_cast<std::size_t>(n), capacity - 1));
    return buf;
}

// A line cut by its cap keeps its line feed at the end.
std::string end_line(std::string s) {
    // Overwrites the last byte instead of appending one, so the line stays within its cap.
    if (!s.empty() && s.back() != '\n') s.back() = '\n';
    return s;
}

}  // namespace

void CaptureGapTracker::note(std::int64_t t_ns) {
    // The first time noted opens no gap, and neither does a repeated or earlier one. Times of
    // 1,000,000,000 and 1,050,000,000 ns give a gap of 50 ms.
    if (last_ns > 0 && last_ns < t_ns) longest_ms = std::max(longest_ms, static_cast<double>(t_ns - last_ns) / 1e6);
    if (t_ns > 0) last_ns = t_ns;
}

void minute_stats_init(MinuteStats& m) {
    m = MinuteStats{};
    m.fps_min = -1.0;
}

void cast_stats_init(CastStats& c, std::int64_t cast_id) {
    c = CastStats{};
    c.cast_id = cast_id;
}

bool still_second(const SecondInput& in) {
    // With a target of 60 fps, a second is still when at least 54 frames went out but at most 4
    // new pictures were captured. A break, a reconnection or a capture note rules it out, since
    // each could explain missing pictures otherwise.
    return !in.brb && !in.reconnecting && !in.capture_note && in.capture_running && in.target_fps > 0 &&
           in.captured_new <= 4 && static_cast<double>(in.fps_sent) >= 0.9 * in.target_fps;
}

void minute_stats_add(MinuteStats& m, const SecondInput& in) {
    m.secs += 1;
    // Sound-only seconds are left out, as their frame count would pull the minimum down. The
    // starting value -1 means that no second has counted yet.
    if (!in.sound_only && (m.fps_min < 0 || static_cast<double>(in.fps_sent) < m.fps_min))
        m.fps_min = static_cast<double>(in.fps_sent);
    m.dropped += in.drops;
    m.skipped += in.skipped;
    m.enc_err += in.encode_errors;
    if (in.brb) m.brb_s += 1;
    if (in.reconnecting) m.down_s += 1;
    // Adds time from before this second, so down_s can exceed secs: a reconnection after 5 silent
    // seconds adds 6 in one call.
    if (in.silent_before_s > 0) m.down_s += in.silent_before_s;
    m.gap_max_ms = std::max(m.gap_max_ms, in.frame_gap_ms);
    // The offset is the latest value, not a maximum or a mean.
    m.av_ms = in.av_offset_ms;
    m.av_present = true;
    m.cap_gap_max_ms = std::max(m.cap_gap_max_ms, in.capture_gap_ms);
    if (still_second(in)) m.static_s += 1;
    m.fps_target = in.target_fps;
}

int minute_is_still(const MinuteStats& m) {
    if (m.static_s > 0) return 1;
    // Without a still second, a capture gap of at least 1000 ms can still mark the minute,
    // provided the sent rate held up. This catches a pause spread over seconds that each had more
    // than 4 new pictures.
    if (m.cap_gap_max_ms < 1000.0) return 0;
    // With a target of 60 the slowest second must reach 54 fps. A minute of sound-only seconds
    // keeps fps_min at -1 and so fails either test.
    const bool held = m.fps_target > 0 ? m.fps_min >= 0.9 * m.fps_target : m.fps_min > 0;
    return held ? 1 : 0;
}

void cast_stats_fold(CastStats& c, const MinuteStats& m) {
    // The first minute, and one with link loss or a break, puts its longest gap into
    // restart_gap_ms. Start-up and reconnection gaps thus don't spoil the worst gap of normal
    // running.
    if (c.minutes > 0 && m.down_s <= 0 && m.brb_s <= 0) {
        c.gap_max_ms = std::max(c.gap_max_ms, m.gap_max_ms);
        // Counts minutes with a gap of 250 ms or more, not gaps: three such gaps in one minute add
        // 1.
        if (m.gap_max_ms >= 250.0) c.pauses += 1;
    } else {
        c.restart_gap_ms = std::max(c.restart_gap_ms, m.gap_max_ms);
    }
    c.minutes += 1;
    // The total joins three kinds of loss, while the lines below also keep each kind apart.
    c.dropped_total += m.dropped + m.skipped + m.enc_err;
    c.dropped += m.dropped;
    c.skipped += m.skipped;
    c.enc_err += m.enc_err;
    c.down_s += m.down_s;
    c.cap_gap_max_ms = std::max(c.cap_gap_max_ms, m.cap_gap_max_ms);
    c.static_s += m.static_s;
    if (minute_is_still(m)) c.static_min += 1;
}

std::string iso_utc_text(std::int64_t unix_ms) {
    // The divisions below round toward zero and would give wrong fields for times before 1970.
    if (unix_ms < 0) return "?";
    const std::int64_t secs = unix_ms / 1000;
    // Counts days from 1 March of year 0, so that a leap day falls at the end of a counted year.
    // For unix_ms 0, z is 719468, which gives era 4 and doe 135080.
    std::int64_t z = secs / 86400 + 719468;  // civil from days
    const std::int64_t sod = secs % 86400;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days, so that dividing by 365 gives the year within the
    // 400-year era. For doe 135080 this is (135080 - 92 + 3 - 0) / 365 = 369, hence y = 1969.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are numbered from March = 0. For 1 January 1970 doy is 306, so mp is 10 and d is 306
    // - 306 + 1 = 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t mo = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, so the calendar
    // year is one higher: 1969 becomes 1970.
    if (mo <= 2) ++y;
    char buf[96];  // 32 in practice; room for any 64-bit year
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(mo), static_cast<long long>(d), static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
    return buf;
}

std::string play_log_line(const char* name, const char* text, std::int64_t unix_ms, std::size_t capacity) {
    return end_line(format_capped(capacity, "%s %s %s\n", iso_utc_text(unix_ms).c_str(), name ? name : "?",
                                  text ? text : ""));
}

std::string minute_line(const MinuteStats& m, const CastStats& c, std::int64_t unix_ms, std::size_t capacity) {
    // Expects totals that already contain this minute, since c.minutes is printed as the minute's
    // number. An fps_min of -1 is shown as 0.
    return end_line(format_capped(
        capacity,
        "%s play min %d secs %d fps_min %.0f dropped %lld skipped %lld enc_err %lld gap_max_ms %.1f brb_s %d down_s "
        "%d av_ms %.0f cap_gap_max_ms %.1f static_s %d static %d | cast %lld: %lld dropped in %d min, worst gap %.1f "
        "ms, longest still screen %.1f ms in %d still min\n",
        iso_utc_text(unix_ms).c_str(), c.minutes, m.secs, m.fps_min < 0 ? 0.0 : m.fps_min,
        static_cast<long long>(m.dropped), static_cast<long long>(m.skipped), static_cast<long long>(m.enc_err),
        m.gap_max_ms, m.brb_s, m.down_s, m.av_present ? m.av_ms : 0.0, m.cap_gap_max_ms, m.static_s,
        minute_is_still(m), static_cast<long long>(c.cast_id), static_cast<long long>(c.dropped_total), c.minutes,
        c.gap_max_ms, c.cap_gap_max_ms, c.static_min));
}

std::string cast_stats_fragment(const CastStats& c, std::size_t capacity) {
    if (capacity == 0) return {};
    std::string buf(capacity, '\0');
    // Note that dc_play_drop carries dropped_total, which includes the skipped frames and encode
    // errors that the next two members repeat.
    const int n = std::snprintf(
        buf.data(), capacity,
        ",\"dc_play_min\":%d,\"dc_play_drop\":%lld,\"dc_play_skip\":%lld,\"dc_play_enc\":%lld,\"dc_play_gap_ms\":%.0f,"
        "\"dc_play_down_s\":%d,\"dc_play_cap_gap_ms\":%.0f,\"dc_play_static_s\":%d,\"dc_play_static_min\":%d,"
        "\"dc_play_pauses\":%d,\"dc_play_restart_gap_ms\":%.0f",
        c.minutes, static_cast<long long>(c.dropped_total), static_cast<long long>(c.skipped),
        static_cast<long long>(c.enc_err), c.gap_max_ms, c.down_s, c.cap_gap_max_ms, c.static_s, c.static_min,
        c.pauses, c.restart_gap_ms);
    // All or nothing: a fragment cut in the middle would break the JSON text it is inserted into.
    if (n < 0 || static_cast<std::size_t>(n) >= capacity) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string ring_text(const SecondInput& in) {
    // A capacity of 116 yields at most 115 characters, which is ring_text_max, so ring_record
    // doesn't cut the text further.
    return format_capped(116, "%lld,%.2f,%.0f,%d,%d,%lld,%.1f", static_cast<long long>(in.fps_sent), in.encode_ms,
                         in.kbps, in.reconnecting, in.brb, static_cast<long long>(in.drops), in.av_offset_ms);
}

std::uint32_t crc32_ieee(const std::uint8_t* data, std::size_t size) { return qv::crc32_ieee(data, size); }

std::array<std::uint8_t, ring_record_size> ring_record(std::int64_t unix_s, const std::string& text) {
    // Layout: bytes 0 to 7 hold the time, 8 to 123 the text and 124 to 127 the CRC, with both
    // numbers in little-endian order. The zero fill terminates the text and gives unused bytes a
    // fixed value for the CRC.
    std::array<std::uint8_t, ring_record_size> r{};
    const auto u = static_cast<std::uint64_t>(unix_s);
    for (int i = 0; i < 8; ++i) r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
    // The limit of 115 leaves byte 123 zero even for the longest text; ring_record_valid rejects a
    // record without that terminator.
    std::memcpy(r.data() + 8, text.data(), std::min(text.size(), ring_text_max));
    const std::uint32_t crc = crc32_ieee(r.data(), 124);
    for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(124 + i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    return r;
}

qvplat::File open_stats_ring(const std::filesystem::path& folder) {
    qvplat::File f;
    qvplat::open_file(folder / "sender-stats.ring",
                      {qvplat::file_access::write, qvplat::file_share::read, qvplat::Disposition::open_always,
                       qvplat::open_flag::none},
                      f);
    return f;
}

void stats_ring_write(qvplat::File& ring, const std::string& text, std::int64_t unix_s) {
    if (!ring.valid()) return;
    const auto rec = ring_record(unix_s, text);
    // The second modulo keeps the slot in 0..899 for negative times too: 1000 gives slot 100 and
    // -1 gives 899. Each write replaces the record of 900 seconds earlier.
    const std::int64_t slot = ((unix_s % ring_slots) + ring_slots) % ring_slots;
    std::size_t written = 0;
    ring.write_at(static_cast<std::uint64_t>(slot) * ring_record_size,
                  std::string_view(reinterpret_cast<const char*>(rec.data()), rec.size()), written);
}

bool ring_record_valid(const std::uint8_t* r, std::int64_t now_unix_s) {
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(r[i]) << (8 * i);
    const auto t = static_cast<std::int64_t>(u);
    // A zero-filled slot has time 0 and drops out here. The age limit equals the ring's length, so
    // records left from an earlier lap or cast drop out as well: at now = 2000 the oldest accepted
    // time is 1101.
    if (t == 0 || t > now_unix_s || now_unix_s - t >= ring_slots) return false;
    std::uint32_t crc = 0;
    for (int i = 0; i < 4; ++i) crc |= static_cast<std::uint32_t>(r[124 + i]) << (8 * i);
    if (crc != crc32_ieee(r, 124)) return false;
    // read_stats_ring builds a string from this text up to its NUL, so one must exist before the
    // CRC bytes.
    return std::memchr(r + 8, 0, 116) != nullptr;
}

std::vector<RingRow> read_stats_ring(const std::filesystem::path& path, std::int64_t now_unix_s) {
    std::vector<RingRow> rows;
    qvplat::File f;
    if (qvplat::open_file(path, {qvplat::file_access::read, qvplat::file_share::all,
                                 qvplat::Disposition::open_existing, qvplat::open_flag::none},
                          f) != qvplat::Err::ok)
        return rows;
    std::uint8_t rec[ring_record_size];
    for (int slot = 0; slot < ring_slots; ++slot) {
        std::size_t got = 0;
        // A short read means the file ends here, so the later slots can't exist either.
        if (f.read_at(static_cast<std::uint64_t>(slot) * ring_record_size, rec, sizeof rec, got) != qvplat::Err::ok ||
            got != sizeof rec)
            break;
        if (!ring_record_valid(rec, now_unix_s)) continue;
        std::uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(rec[i]) << (8 * i);
        rows.push_back({static_cast<std::int64_t>(u), std::string(reinterpret_cast<const char*>(rec + 8))});
    }
    // Slots follow the time modulo 900, so the oldest record usually lies somewhere in the middle
    // of the file.
    std::sort(rows.begin(), rows.end(), [](const RingRow& a, const RingRow& b) { return a.unix_s < b.unix_s; });
    return rows;
}

CastRecorder::CastRecorder(SenderState& state, std::filesystem::path folder, std::function<std::int64_t()> unix_ms)
    : state_(state), folder_(std::move(folder)), unix_ms_(std::move(unix_ms)) {}

void CastRecorder::log(const std::string& line) {
    if (!line.empty()) qv::append_rotating_log(folder_, "dropcheck-play", line, play_log_limit);
}

void CastRecorder::start(int width, int height, int fps) {
    {
        std::lock_guard<std::mutex> lock(state_.status_mu);
        // Removes the totals of the previous cast, which stay published after end.
        state_.stats_fragment.clear();
    }
    const std::int64_t now = unix_ms_();
    // The cast id: the status loop names the cast to the Streaming PC with it.
    state_.cast_id.store(now);
    cast_stats_init(totals_, now);
    minute_stats_init(minute_);
    char text[256];
    std::snprintf(text, sizeof text, "cast %lld start: %dx%d at %d fps", static_cast<long long>(now), width, height,
                  fps);
    log(play_log_line("play", text, now, 256));
    ring_ = open_stats_ring(folder_);
}

void CastRecorder::second(const SecondInput& in) {
    const std::int64_t now = unix_ms_();
    stats_ring_write(ring_, ring_text(in), now / 1000);
    minute_stats_add(minute_, in);
    // Counts calls, not clock time: a minute closes after 60 of them.
    if (minute_.secs >= 60) {
        cast_stats_fold(totals_, minute_);
        log(minute_line(minute_, totals_, now, 400));
        minute_stats_init(minute_);
    }
    // The unfinished minute is folded into a copy. Folding it into totals_ each second would count
    // the same seconds again and again. After 3 full minutes and 10 seconds the fragment shows 4
    // minutes; right after a full minute secs is 0 and nothing is added twice.
    CastStats copy = totals_;
    if (minute_.secs > 0) cast_stats_fold(copy, minute_);
    std::string frag = cast_stats_fragment(copy, 384);
    // The text is formatted before the lock is taken, so status_mu is held just for the move.
    std::lock_guard<std::mutex> lock(state_.status_mu);
    state_.stats_fragment = std::move(frag);
}

void CastRecorder::end() {
    const std::int64_t now = unix_ms_();
    // A partial minute gets its own log line and counts as a whole one in minutes. The reset below
    // keeps a repeated end from folding it again.
    if (minute_.secs > 0) {
        cast_stats_fold(totals_, minute_);
        log(minute_line(minute_, totals_, now, 400));
        minute_stats_init(minute_);
    }
    char text[260];
    std::snprintf(text, sizeof text,
                  "cast %lld end: %lld dropped in %d min, worst gap %.1f ms, link down %d s, still screen %d s "
                  "(longest %.1f ms, not a drop)",
                  static_cast<long long>(totals_.cast_id), static_cast<long long>(totals_.dropped_total),
                  totals_.minutes, totals_.gap_max_ms, totals_.down_s, totals_.static_s, totals_.cap_gap_max_ms);
    log(play_log_line("play", text, now, 400));
    std::string frag = cast_stats_fragment(totals_, 384);
    std::lock_guard<std::mutex> lock(state_.status_mu);
    state_.stats_fragment = std::move(frag);
}

}  // namespace qvsend
