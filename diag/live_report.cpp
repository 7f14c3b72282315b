/*
 * Asks the paired PC for its part of a diagnostics report over an encrypted session, and adds the
 * entries to the caller's list only if the whole transfer holds up. collect_live_report opens the
 * session and sends the request; receive_live_report then gathers numbered chunks into one archive
 * until the end message brings its hash. The archive is unpacked into a local list that
 * check_live_entries tests against fixed names and sizes. Any break in order, size, hash or
 * content gives live_none and leaves the caller's entries untouched.
 */
#include "diag/live_report.h"

#include <set>
#include <string>

#include "common/bytes/base64.h"
#include "common/json/json_fields.h"
#include "common/bytes/sha256.h"
#include "diag/report_bundle.h"
#include "diag/report_entries.h"
#include "link/handshake.h"
#include "platform/system/clock.h"

namespace qvdiag {
namespace {

constexpr std::size_t live_log_max = 2097152;
constexpr std::size_t live_dump_list_max = 8192;
constexpr std::string_view crash_prefix = "live/crash/";

// Whether one entry passes its rule; false for a name not in the table.
bool entry_allowed(const ReportEntry& e, int& dumps, bool& trimmed) {
    const std::string& n = e.name;
    if (n == "live/system.json" || n == "live/settings.json" || n == "live/stats.csv") return true;
    for (const char* log : {"live/logs/receiver.log", "live/logs/receiver.prev.log", "live/logs/plugin.log",
                            "live/logs/plugin.prev.log", "live/logs/obs.log"})
        if (n == log) return e.data.size() <= live_log_max;
    // Must stand before the crash prefix test below: this name has the same prefix but isn't a
    // dump, so that branch would refuse it.
    if (n == "live/crash/dumps-on-live-pc.txt") return e.data.size() <= live_dump_list_max;
    if (n == "live/limit.txt") {
        // The note has to match the known text exactly, so the other side can't put words of its
        // own into the report here.
        if (e.data != limit_note) return false;
        trimmed = true;
        return true;
    }
    if (n.size() > crash_prefix.size() && n.compare(0, crash_prefix.size(), crash_prefix) == 0) {
        const std::string_view file = std::string_view(n).substr(crash_prefix.size());
        if (file.substr(0, 6) != "crash-" || file.size() < 4 || file.substr(file.size() - 4) != ".dmp") return false;
        // The counter goes up before the other tests, so a third dump name is refused whatever it
        // holds.
        return ++dumps <= 2 && is_report_file_name(file) && is_usable_dump(e.data);
    }
    return false;
}

// The text after "b64":" up to the next quote; empty when absent.
std::string_view b64_member(std::string_view msg) {
    // No unescaping is needed, because Base64 text contains neither quotes nor backslashes.
    constexpr std::string_view key = "\"b64\":\"";
    const std::size_t at = msg.find(key);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + key.size();
    const std::size_t end = msg.find('"', from);
    if (end == std::string_view::npos) return {};
    return msg.substr(from, end - from);
}

}  // namespace

// One bad or repeated name refuses the whole set, and the three base files must be there.
// `trimmed` is set only after everything passed and is never reset to false, so an earlier true
// survives.
bool check_live_entries(const std::vector<ReportEntry>& entries, bool& trimmed) {
    std::set<std::string> seen;
    int dumps = 0;
    bool limit = false;
    for (const ReportEntry& e : entries) {
        if (!seen.insert(e.name).second || !entry_allowed(e, dumps, limit)) return false;
    }
    if (!seen.count("live/system.json") || !seen.count("live/settings.json") || !seen.count("live/stats.csv")) return false;
    if (limit) trimmed = true;
    return true;
}

LiveOutcome receive_live_report(qvlink::Conn& conn, qvlink::Sess& sess, std::vector<ReportEntry>& entries,
                                bool& trimmed, int wait_ms) {
    // One deadline covers the whole transfer; each line gets only the time that is left, so slow
    // chunks can't extend it.
    const std::uint64_t deadline = qvplat::tick_count_ms() + static_cast<std::uint64_t>(wait_ms);
    std::string archive;
    std::int64_t expected = 0;
    for (;;) {
        const std::uint64_t now = qvplat::tick_count_ms();
        // Also keeps the unsigned subtraction below from wrapping round.
        if (now >= deadline) return live_none;
        std::string line, msg;
        if (!conn.recv_line(line, static_cast<int>(deadline - now)) ||
            !qvlink::frame_opened(qvlink::open_frame(sess, line, msg), "live report link"))
            return live_none;
        const std::string type = qv::json_field_str(msg, "t");
        if (type == "diag.refused") return live_refused;
        if (type == "diag.chunk") {
            // Chunks must arrive as 0, 1, 2 and so on; a gap or a repeat ends the transfer.
            if (qv::json_field_int(msg, "i") != expected) return live_none;
            const std::string_view b64 = b64_member(msg);
            std::string bytes;
            if (b64.empty() || !qv::base64_decode_max(b64, bytes, live_chunk_max) || bytes.empty()) return live_none;
            // Checked before appending, so the archive in memory never grows past its limit.
            if (archive.size() + bytes.size() > live_archive_max) return live_none;
            archive += bytes;
            // Exactly live_chunks_max chunks are accepted; the next one ends the transfer.
            if (++expected > live_chunks_max) return live_none;
            continue;
        }
        if (type == "diag.end") {
            // The hash covers all the joined chunks and is compared before the archive is
            // unpacked.
            if (qv::sha256_hex(archive) != qv::json_field_str(msg, "sha256")) return live_none;
            std::vector<ReportEntry> got;
            bool limit = false;
            if (!zip_read_stored(archive, live_entries_max, got) || !check_live_entries(got, limit)) return live_none;
            if (limit) trimmed = true;
            // Entries are added to what the caller already has, after the last check that could
            // fail.
            for (ReportEntry& e : got) entries.push_back(std::move(e));
            return live_received;
        }
        return live_none;
    }
}

LiveOutcome collect_live_report(const qvlink::Pairing& pairing, std::vector<ReportEntry>& entries, bool& trimmed) {
    if (!pairing.paired) return live_none;  // nothing to dial
    qvlink::Conn conn;
    qvlink::Sess sess;
    LiveOutcome outcome = live_none;
    if (qvlink::open_session(pairing, conn, sess)) {
        const std::string line = qvlink::seal(sess, "{\"t\":\"diag.collect\"}");
        if (!line.empty() && conn.send_line(line)) outcome = receive_live_report(conn, sess, entries, trimmed);
    }
    // Reached whether or not the session opened, so the socket is closed and the session wiped
    // after every dial.
    qvlink::close_socket(conn.sock);
    sess.wipe();
    return outcome;
}

}  // namespace qvdiag
