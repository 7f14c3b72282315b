/*
 * Turns files of the data folder into bounded report data: log tails, crash dumps, a statistics
 * CSV and a settings snapshot. Logs pass from read_log_tail through read_redacted_tail to
 * add_log_tails, while dumps stay binary and are checked rather than redacted. The CSV and the
 * settings are returned as text for the caller to add. A source that cannot be opened leaves its
 * part empty, short or replaced by a note.
 */
#include "diag/report_entries.h"

#include <algorithm>
#include <cstring>

#include "common/bytes/crc32.h"
#include "common/files/file_names.h"
#include "common/files/file_read.h"
#include "common/json/json_quote.h"
#include "diag/redaction.h"
#include "diag/regex_rule.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"

namespace qvdiag {
namespace {

using qvplat::Err;

constexpr std::string_view no_file = "(no file)\n";
constexpr std::string_view cut_mark = "(...earlier lines cut...)\n";
constexpr std::uint64_t dump_window_s = 604800;
constexpr std::size_t ring_record = 128;
constexpr std::size_t ring_max_bytes = 900 * ring_record;
constexpr std::uint64_t stats_window_s = 900;

bool open_for_read(const std::filesystem::path& path, unsigned share, qvplat::File& f) {
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = share;
    o.disposition = qvplat::Disposition::open_existing;
    return qvplat::open_file(path, o, f) == Err::ok;
}

std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// The five words match anywhere in the key and in either case, so hotkey counts as secret too; lk
// and kid must match whole.
bool is_secret_key(std::string_view key) {
    const std::string k = lower(key);
    for (std::string_view w : {"key", "token", "pass", "secret", "auth"})
        if (k.find(w) != std::string::npos) return true;
    return k == "lk" || k == "kid";
}

bool one_of(std::string_view key, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// The digit of card-monitor.txt, or -1.
int card_monitor_value(const std::filesystem::path& folder) {
    const std::string text = qv::read_file_noreparse(folder / "card-monitor.txt", 64);
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t a = 0, b = text.size();
    while (a < b && is_blank(text[a])) ++a;
    while (b > a && is_blank(text[b - 1])) --b;
    // Just one character from 0 to 8 may remain after trimming: "3\r\n" gives 3, while "12", "9"
    // and an empty text give -1.
    if (b - a == 1 && text[a] >= '0' && text[a] <= '8') return text[a] - '0';
    return -1;
}

}  // namespace

std::string read_log_tail(const std::filesystem::path& path, std::uint64_t largest) {
    qvplat::File f;
    std::uint64_t size = 0;
    if (!open_for_read(path, qvplat::file_share::all, f) || f.size(size) != Err::ok) return std::string(no_file);
    const std::uint64_t start = size > largest ? size - largest : 0;
    std::string text(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    if (!text.empty() && f.read_at(start, text.data(), text.size(), got) != Err::ok) got = 0;
    text.resize(got);
    if (start == 0) return text;
    // The start may fall inside a line, so everything up to the first line feed goes. A tail
    // without one is kept as it is.
    const std::size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
    return std::string(cut_mark) + text;
}

std::string read_redacted_tail(const std::filesystem::path& path) {
    qvplat::FileInfo info;
    if (qvplat::get_attributes(path, info) != Err::ok || info.directory || info.reparse_point) return {};
    std::string text = redact_report_text(read_log_tail(path, log_tail_max));
    // Redaction can change the length and the cut mark adds 26 bytes, so the limit is applied
    // again, at a line start. If no line feed follows the cut, the result is empty and
    // add_log_tails skips the file.
    if (text.size() > log_tail_max) {
        const std::size_t from = text.size() - log_tail_max;
        const std::size_t lf = text.find('\n', from);
        text = lf == std::string::npos ? std::string() : text.substr(lf + 1);
    }
    return text;
}

void add_log_tails(std::vector<ReportEntry>& entries, const std::filesystem::path& folder, std::string_view prefix,
                   const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::string text = read_redacted_tail(folder / name);
        if (!text.empty()) entries.push_back({std::string(prefix) + name, std::move(text)});
    }
}

bool is_report_file_name(std::string_view name) {
    if (name.empty() || name.size() > 96 || name.front() == '.' || name.back() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

bool is_usable_dump(std::string_view bytes) {
    if (bytes.size() < 32 || bytes.substr(0, 4) != "MDMP") return false;
    return le64(reinterpret_cast<const unsigned char*>(bytes.data()) + 24) == 0;
}

bool add_crash_dumps(std::vector<ReportEntry>& entries, const std::filesystem::path& folder, std::string_view prefix) {
    const std::int64_t cutoff =
        static_cast<std::int64_t>(qvplat::file_time_now()) - static_cast<std::int64_t>(dump_window_s) * 10000000;
    bool left_out = false;
    int counted = 0;
    for (const qv::FileListEntry& e : qv::list_files(folder, "crash-*.dmp")) {
        // Stopping at the first old dump relies on the list being newest first. A dump takes one
        // of the two places before its size and content are checked, so an older one does not
        // replace an oversized one.
        if (counted == 2 || e.write_time < cutoff) break;
        if (!is_report_file_name(e.name)) continue;
        ++counted;
        if (e.size > dump_max) {
            left_out = true;
            continue;
        }
        std::string bytes = qv::read_file_noreparse(folder / e.name, dump_max);
        if (is_usable_dump(bytes)) entries.push_back({std::string(prefix) + e.name, std::move(bytes)});
    }
    return left_out;
}

std::string stats_csv_from_ring(const std::filesystem::path& path, std::string_view header) {
    std::string out(header);
    qvplat::File f;
    if (!open_for_read(path, qvplat::file_share::read | qvplat::file_share::write, f)) return out;
    std::string buf(ring_max_bytes, '\0');
    std::size_t got = 0;
    if (f.read(buf.data(), buf.size(), got) != Err::ok) return out;
    std::vector<const unsigned char*> records;
    // Only whole records count: 300 bytes read give records at 0 and 128, and the last 44 bytes
    // are ignored.
    for (std::size_t at = 0; at + ring_record <= got; at += ring_record)
        records.push_back(reinterpret_cast<const unsigned char*>(buf.data()) + at);
    // File order need not be time order in a ring, so records are sorted by their leading
    // timestamp; equal seconds keep file order.
    std::stable_sort(records.begin(), records.end(), [](auto* a, auto* b) { return le64(a) < le64(b); });
    const std::uint64_t now = static_cast<std::uint64_t>(qvplat::unix_time_ms() / 1000);
    for (const unsigned char* r : records) {
        const std::uint64_t t = le64(r);
        // The test against now must come before the subtraction, which is unsigned and would wrap
        // for a future time. With now at 10000, a record of 9101 is kept and one of 9100 is
        // dropped.
        if (t == 0 || t > now || now - t >= stats_window_s) continue;
        // The last four bytes hold the CRC of the 124 before them, low byte first. The file is
        // shared with writers, so a half-written record can turn up and is skipped.
        const std::uint32_t crc = static_cast<std::uint32_t>(r[124]) | static_cast<std::uint32_t>(r[125]) << 8 |
                                  static_cast<std::uint32_t>(r[126]) << 16 | static_cast<std::uint32_t>(r[127]) << 24;
        if (qv::crc32_ieee(r, 124) != crc) continue;
        // The text lies in bytes 8 to 123; without a terminator there its end is unknown and the
        // record is dropped.
        const void* nul = std::memchr(r + 8, 0, 116);
        if (!nul) continue;
        out += std::to_string(t);
        out += ',';
        out.append(reinterpret_cast<const char*>(r + 8), static_cast<const unsigned char*>(nul) - (r + 8));
        out += '\n';
    }
    return out;
}

std::string report_settings_json(const std::filesystem::path& folder, const SoundChoice& sound) {
    static const RegexRule member(R"re("([A-Za-z0-9_-]+)"\s*:\s*("(?:[^"\\]|\\.)*"|true|false|null|-?[0-9]+))re", Case::sensitive);
    const std::string prefs = qv::read_file_noreparse(folder / "play-prefs.json", 16384);
    std::string kept;
    member.for_each_match(prefs, [&kept](const std::vector<std::string_view>& g) {
        const std::string_view key = g[1], raw = g[2];
        const bool is_string = raw.front() == '"';
        std::string value;
        // This test comes before the lists of known keys, so a secret's value is never copied,
        // only whether one is set.
        if (is_secret_key(key)) {
            value = raw == "\"\"" || raw == "null" ? "\"<empty>\"" : "\"<set>\"";
        } else if (one_of(key, {"setup_done", "monitor", "card_monitor"})) {
            // These values are copied without redaction, so a string is dropped here and only
            // numbers, true, false or null get through.
            if (is_string) return;
            value = raw;
        } else if (one_of(key, {"vmode", "game_exe", "game_class", "game_title", "camera", "mic", "camera_name",
                                "mic_name"})) {
            if (!is_string) return;
            // The match includes both quotes, so a raw value of 5 bytes holds 3 bytes of text; a
            // window title is replaced unless empty.
            const std::string_view text = raw.substr(1, raw.size() - 2);
            value = key == "game_title" && !text.empty() ? "\"<title removed>\"" : json_quote_redacted(text);
        } else {
            return;
        }
        if (!kept.empty()) kept += ',';
        kept += qv::json_quote(key) + ":" + value;
    });
    return "{\"play_prefs\":{" + kept + "},\"card_monitor_file\":" + std::to_string(card_monitor_value(folder)) +
           ",\"send_sound\":{\"desktop\":" + (sound.desktop ? "true" : "false") +
           ",\"apps\":" + json_quote_redacted(sound.apps) + "}}\n";
}

}  // namespace qvdiag
