/*
 * Turns the text of the Sender's status file into what the tray shows and hands on.
 * load_tray_lines does the reading, settles once whether the text is current, and passes that
 * verdict with the same text to the parsers for the lines, the camera values and the read-only
 * snapshot, so the three agree with each other. The hooks and the stored snapshot are each guarded
 * by a mutex of their own, since they are set or read outside that call.
 */
#include "tray/ui/status_lines.h"

#include <charconv>
#include <mutex>

#include "common/files/file_names.h"
#include "common/json/json_fields.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "tray/supervise/liveness.h"

namespace qv {

namespace {

constexpr std::string_view ro_prefix = "{\"_status_ro\":\"";

std::mutex g_hooks_mu;
StatusLinesHooks& hooks() {
    static StatusLinesHooks h;
    return h;
}

std::mutex g_ro_mu;
StatusRoRead& ro_store() {
    static StatusRoRead r;
    return r;
}

// A decimal integer of 32 bits at text[pos]: an optional '-' only when
// allowed, at least one digit.
bool read_int(std::string_view t, std::size_t& pos, bool allow_minus, std::int64_t& out) {
    const std::size_t start = pos;
    if (allow_minus && pos < t.size() && t[pos] == '-') ++pos;
    const std::size_t digits = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    // Ten digits are at most 9999999999, which fits 64 bits, so the range check below decides.
    // Leading zeros count too: an 11-digit "00000000001" is refused.
    if (pos == digits || pos - digits > 10) return false;
    std::int64_t v = 0;
    auto r = std::from_chars(t.data() + start, t.data() + pos, v);
    if (r.ec != std::errc() || v < INT32_MIN || v > INT32_MAX) return false;
    out = v;
    return true;
}

}  // namespace

std::string lines_status_with_lease(std::string text, std::int64_t write_time) {
    if (text.size() > 4095) text.resize(4095);
    // Inserting two characters before the end lands just ahead of the closing brace: {"a":1} and a
    // newline, with time 5, becomes {"a":1,"_lease":5} and the newline. A negative time means
    // unknown and adds nothing.
    if (write_time >= 0 && text.size() >= 3 && text.ends_with("}\n"))
        text.insert(text.size() - 2, ",\"_lease\":" + std::to_string(write_time));
    return text;
}

TrayStatus tray_lines_from(std::string_view text, bool current, int lock_state) {
    TrayStatus s = default_tray_lines();
    const bool stale = !current;
    s.stale = stale;
    if (!text.empty()) {
        s.line1 = json_field_str_full(text, "line1");
        s.line2 = json_field_str_full(text, "line2");
        s.state1 = json_field_str_full(text, "state1");
        s.state2 = json_field_str_full(text, "state2");
        s.sending = json_field_int(text, "sending") == 1;
    }
    // This must follow the field reads above: the last known state2 decides which warning replaces
    // the old line, and clearing sending here also turns the microphone flag off below.
    if (stale) {
        s.sending = false;
        s.state1 = "grey";
        s.line1 = "THIS PC → Nothing is leaving this PC";
        if (s.state2 == "live") {
            s.state2 = "unreachable";
            s.line2 = "STREAMING PC → Was LIVE when the Sender stopped. Treat yourself as live.";
        } else if (!text.empty()) {
            s.state2 = "unknown";
            s.line2 = "STREAMING PC → Can't tell if you're live (the Sender isn't running). Treat yourself as live.";
        } else {
            s.state2 = "unknown";
            s.line2 = "STREAMING PC → Can't tell if you're live (not paired yet)";
        }
    }
    // For an out-of-date text, an opened camera still counts as on unless the lock is known to be
    // free: lock_state 1 or -1 gives true, 0 gives false.
    const bool opened = json_field_int(text, "camera_open") == 1 || json_field_int(text, "cam_rec") > 0;
    if (s.sending && json_field_int(text, "camera_sending") == 1)
        s.camera = true;
    else
        s.camera = opened && (current || lock_state != 0);
    s.mic = s.sending && json_field_int(text, "mic_sending") == 1;
    s.platform = current && !json_field_str_full(text, "dest_err").empty();
    return s;
}

CameraAckValues camera_ack_values(std::string_view text, bool current) {
    CameraAckValues v;
    if (!current) return v;
    const std::int64_t rec = json_field_int(text, "cam_rec");
    const std::int64_t op = json_field_int(text, "cam_op");
    // The range is checked while the numbers are still signed, so a negative one can't turn into a
    // huge unsigned value in the casts below.
    if (rec < 1 || rec > 4294967295LL || op < 1 || op > 4294967295LL) return v;
    v.inst = json_field_str_full(text, "inst");
    v.action = json_field_str_full(text, "cam_act");
    v.rec = static_cast<std::uint64_t>(rec);
    v.op = static_cast<std::uint64_t>(op);
    return v;
}

// All or nothing: one bad field discards the tracks already read. "2,0,1,48000,2" gives mode 2 and
// one track with index 0, role 1, rate 48000 and 2 channels; a mode without a track is refused.
StatusRoRead parse_status_ro(std::string_view t) {
    StatusRoRead empty;
    if (t.empty() || t.size() > 192) return empty;
    std::size_t pos = 0;
    std::int64_t mode = 0;
    if (!read_int(t, pos, true, mode) || mode < 1 || mode > 5) return empty;
    if (pos == t.size()) return empty;
    StatusRoRead r;
    r.capture_mode = static_cast<int>(mode);
    std::int64_t previous = -1;
    while (pos < t.size()) {
        if (r.tracks.size() == 8) return empty;
        std::int64_t v[4];
        for (auto& x : v) {
            if (pos >= t.size() || t[pos] != ',') return empty;
            ++pos;
            if (!read_int(t, pos, false, x)) return empty;
        }
        // Indexes must rise strictly, which also rules out duplicates; previous starts at -1 so
        // that index 0 can come first.
        if (v[0] <= previous || v[0] >= 16 || v[1] >= 6 || v[2] < 1 || v[2] > 384000 || v[3] < 1 || v[3] > 32)
            return empty;
        previous = v[0];
        r.tracks.push_back({static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                            static_cast<int>(v[3])});
    }
    return r;
}

StatusRoRead status_ro_from(std::string_view text, bool stale, bool sending) {
    StatusRoRead r;
    if (stale || !text.starts_with(ro_prefix)) return r;
    const std::size_t end = text.find("\",", ro_prefix.size());
    const std::string_view value =
        end == std::string_view::npos ? std::string_view() : text.substr(ro_prefix.size(), end - ro_prefix.size());
    // This assignment replaces the whole of r, so the state has to be set after it. A value of "0"
    // parses as empty, which is why the raw text is compared below to tell state 2 from state 0.
    if (end != std::string_view::npos) r = parse_status_ro(value);
    if (!sending || json_field_int(text, "stop_requested") == 1)
        r.state = 1;
    else if (!r.tracks.empty())
        r.state = 3;
    else if (end != std::string_view::npos && value == "0")
        r.state = 2;
    else
        r.state = 0;
    return r;
}

StatusRoRead status_ro_snapshot() {
    std::lock_guard lk(g_ro_mu);
    return ro_store();
}

void set_status_lines_hooks(StatusLinesHooks h) {
    std::lock_guard lk(g_hooks_mu);
    hooks() = std::move(h);
}

bool camera_note_bumps(std::string_view previous, std::string_view note) {
    // A note that stays the same from one load to the next ends a press once, not on each load.
    if (note == previous) return false;
    return note == "link_dropped" || note == "camera_failed" || note == "tray_not_running" || note == "turned_off" ||
           note == "needs_local_link";
}

void load_tray_lines() {
    std::string text;
    std::int64_t write_time = -1;
    {
        qvplat::File f;
        qvplat::OpenOptions o;
        o.access = qvplat::file_access::read;
        o.share = qvplat::file_share::all;
        if (qvplat::open_file(sender_status_path(), o, f) == qvplat::Err::ok) {
            text.resize(4095);
            std::size_t got = 0, total = 0;
            while (total < text.size() && f.read(text.data() + total, text.size() - total, got) == qvplat::Err::ok &&
                   got > 0)
                total += got;
            text.resize(total);
            // Taken from the open handle, so the time belongs to the file whose text was just
            // read, even if the path has since been given a new one.
            write_time = file_write_time(f);
        }
    }
    text = lines_status_with_lease(std::move(text), write_time);
    // The lease has to be in the text by now, because this check is given the text with it.
    const bool stale = text.empty() || text == "null" || !sender_status_fresh(text, sender_liveness() != Liveness::gone);
    const std::string_view body = text == "null" ? std::string_view() : std::string_view(text);
    TrayStatus s = tray_lines_from(body, !stale, stale ? sender_lock_state() : 0);
    StatusLinesHooks h;
    {
        std::lock_guard lk(g_hooks_mu);
        // The hooks are copied out and called after the lock is released, so a hook may itself
        // call set_status_lines_hooks without deadlock.
        h = hooks();
    }
    if (h.camera_ack) h.camera_ack(camera_ack_values(body, !stale));
    static std::string previous_note;   // window thread only
    // An out-of-date text counts as an empty note, so "turned_off", then a stale load, then
    // "turned_off" again bumps twice.
    const std::string note = stale ? std::string() : json_field_str_full(body, "camera_note");
    if (note != previous_note) {
        if (camera_note_bumps(previous_note, note) && h.camera_epoch_bump) h.camera_epoch_bump();
        previous_note = note;
    }
    // Saved before the move below, after which s must not be read.
    const bool sending = s.sending;
    publish_tray_status(std::move(s));
    StatusRoRead ro = status_ro_from(body, stale, sending);
    ro.taken_ms = static_cast<std::uint64_t>(qvplat::tick_count_ms());
    std::lock_guard lk(g_ro_mu);
    ro_store() = std::move(ro);
}

}  // namespace qv
