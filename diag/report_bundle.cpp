/*
 * Serves the report requests: diag_bundle_api takes the report's lock, checks method and ID, and
 * then prepares, previews, shows or saves the one shared PreparedReport. A report has to be
 * prepared before the other requests can succeed, and a new one replaces the old. finish_report
 * puts the summary in front of the collected entries, checks them for secrets and has trim_report
 * cut them down to the size budget.
 */
#include "diag/report_bundle.h"

#include <cstdio>
#include <mutex>

#include "common/caught.h"
#include "common/files/atomic_write.h"
#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "diag/redaction.h"
#include "platform/system/clock.h"
#include "platform/files/known_folders.h"
#include "platform/keys/random.h"
#include "web/http_request.h"

namespace qvdiag {
namespace {

using qvplat::Err;

constexpr std::string_view bundle = "/api/diag/bundle";

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Has to agree with what zip_size counts for one entry, because trim_report subtracts this from
// that total instead of measuring again. A 10-byte name with 1000 bytes of data costs 76 + 20 +
// 1000 = 1096.
std::uint64_t entry_cost(const ReportEntry& e) { return 76 + 2 * e.name.size() + e.data.size(); }

// Works on locals until the commit at the end, so any failure leaves the previous report usable. A
// false from contents means the privacy check failed (422); an exception is logged and answered
// with 500.
std::string prepare(PreparedReport& r, int& status, const ReportContents& contents) {
    unsigned char raw[8];
    if (!qvplat::random_bytes(raw, sizeof raw)) return qv::json_error_reply(status, 500, "Could not make a report ID.");
    const std::string id = qv::hex_lower(raw, sizeof raw);
    std::vector<ReportEntry> entries;
    try {
        if (!contents(id, entries))
            return qv::json_error_reply(status, 422, "The report failed its privacy check. No report was created.");
    } catch (...) {
        qv::log_caught("report contents");
        return qv::json_error_reply(status, 500, "Could not prepare the report.");
    }
    const std::string zip = zip_write(entries, zip_fixed_date, zip_fixed_time);
    if (zip.empty() || zip.size() > report_budget) return qv::json_error_reply(status, 500, "Could not package the report.");
    const qvplat::SystemTime t = qvplat::local_time();
    const std::string name = report_file_name(t.year, t.month, t.day, t.hour, t.minute, id);
    const std::filesystem::path temp = temp_folder();
    if (temp.empty()) return qv::json_error_reply(status, 500, "Could not find the temporary folder.");
    qvplat::OpenOptions o;
    // Read access is needed because read_archive later reads the archive back through this same
    // handle.
    o.access = qvplat::file_access::read | qvplat::file_access::write | qvplat::file_access::remove;
    o.share = qvplat::file_share::read | qvplat::file_share::remove;
    o.disposition = qvplat::Disposition::create_new;
    o.flags = qvplat::open_flag::delete_on_close | qvplat::open_flag::open_reparse_point;
    qvplat::File file;
    if (qvplat::open_file(temp / name, o, file) != Err::ok)
        return qv::json_error_reply(status, 500, "Could not create the temporary report.");
    if (!qv::write_all(file, zip)) return qv::json_error_reply(status, 500, "Could not write the temporary report.");
    // Commit: the previous report's file goes when its handle closes.
    r.file = std::move(file);
    r.entries = std::move(entries);
    r.id = id;
    r.name = name;
    // Otherwise save_to_desktop would answer with the previous report's path and write nothing.
    r.saved_path.clear();
    return "{\"id\":" + qv::json_quote(id) + "}";
}

// A repeated save returns the first path without writing again. The data goes to a .part file that
// is renamed once complete, so the final name never shows a half-written archive. A .part file
// already there makes the save fail, since create_new does not reuse it.
std::string save_to_desktop(PreparedReport& r, int& status) {
    if (!r.saved_path.empty()) return "{\"path\":" + qv::json_quote(r.saved_path.string()) + "}";
    const std::filesystem::path desktop = qvplat::known_folder_path(qvplat::KnownFolder::desktop);
    if (desktop.empty()) return qv::json_error_reply(status, 500, "Could not find your Desktop.");
    const std::filesystem::path target = desktop / r.name;
    std::filesystem::path part = target;
    part += ".part";
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::write | qvplat::file_access::remove;
    o.share = qvplat::file_share::none;
    o.disposition = qvplat::Disposition::create_new;
    o.flags = qvplat::open_flag::open_reparse_point;
    qvplat::File out;
    if (qvplat::open_file(part, o, out) != Err::ok)
        return qv::json_error_reply(status, 500, "Could not save the report to your Desktop.");
    std::string zip;
    bool ok = r.read_archive(zip) && qv::write_all(out, zip);
    // The file was opened without sharing, so the handle has to go before the rename, or before
    // the delete on failure.
    out.close();
    ok = ok && qvplat::move_file(part, target, qvplat::move_flag::write_through) == Err::ok;
    if (!ok) {
        (void)qvplat::delete_file(part);
        return qv::json_error_reply(status, 500, "Could not save the report to your Desktop.");
    }
    r.saved_path = target;
    return "{\"path\":" + qv::json_quote(target.string()) + "}";
}

std::string preview(const PreparedReport& r) {
    std::string files;
    for (const ReportEntry& e : r.entries) {
        if (!files.empty()) files += ',';
        files += "{\"name\":" + qv::json_quote(e.name) + ",\"bytes\":" + std::to_string(e.data.size()) +
                 ",\"text\":" + (ends_with(e.name, ".dmp") ? "false" : "true") + "}";
    }
    return "{\"id\":" + qv::json_quote(r.id) + ",\"name\":" + qv::json_quote(r.name) + ",\"files\":[" + files + "]}";
}

std::string view(const PreparedReport& r, std::string_view f, int& status) {
    for (const ReportEntry& e : r.entries)
        if (e.name == f && !ends_with(e.name, ".dmp")) return "{\"text\":" + qv::json_quote(e.data) + "}";
    return qv::json_error_reply(status, 404, "This text file is not in the report.");
}

}  // namespace

// diag_bundle_api cuts the prefix off by length without comparing it, so it relies on paths having
// passed this test.
bool is_diag_bundle_path(std::string_view path) {
    return path == bundle || path == "/api/diag/bundle/preview" || path == "/api/diag/bundle/view" ||
           path == "/api/diag/bundle/save";
}

std::string diag_bundle_api(PreparedReport& r, std::string_view method, std::string_view path, std::string_view request,
                            int& status, const ReportContents& contents) {
    // Held until the function returns, so a second request during a slow prepare gets 409 at once
    // instead of waiting.
    std::unique_lock hold(r.lock, std::try_to_lock);
    if (!hold) return qv::json_error_reply(status, 409, "A report is being prepared. Try again in a moment.");
    const std::string_view sub = path.substr(std::min(path.size(), bundle.size()));
    const bool post = method == "POST";
    if (sub.empty()) {
        if (!post) return qv::json_error_reply(status, 405, "Method not available.");
        return prepare(r, status, contents);
    }
    // "/save" takes POST and the other two take GET. The second half catches methods such as PUT,
    // which the first half lets through for preview and view.
    if ((sub == "/save") != post || (method != "GET" && method != "POST"))
        return qv::json_error_reply(status, 405, "Method not available.");
    const std::string id = post ? qv::json_field_str(request, "id") : qvweb::query_param_decoded(request, "id");
    // A request without an ID means the current report. An ID from before the latest prepare no
    // longer matches and gets 404.
    if (r.id.empty() || (!id.empty() && id != r.id))
        return qv::json_error_reply(status, 404, "Prepare a new report to preview or save it.");
    if (sub == "/preview") return preview(r);
    if (sub == "/view") return view(r, qvweb::query_param_decoded(request, "f"), status);
    // Only "/save" is left for a path that is_diag_bundle_path accepted.
    return save_to_desktop(r, status);
}

// Gives up the previous logs first, then the front of the current logs, then the dumps from the
// last one back, and stops as soon as the total fits. Other entries are never touched, so the
// result can still be too large, which returns false. `trimmed` is set but never cleared.
bool trim_report(std::vector<ReportEntry>& entries, bool& trimmed, std::uint64_t budget) {
    std::uint64_t total = zip_size(entries);
    if (total <= budget) return true;
    trimmed = true;
    std::vector<bool> removed(entries.size(), false);
    for (std::size_t i = 0; i < entries.size() && total > budget; ++i) {
        const ReportEntry& e = entries[i];
        if (e.name.find("/logs/") != std::string::npos && ends_with(e.name, ".prev.log")) {
            total -= entry_cost(e);
            removed[i] = true;
        }
    }
    for (std::size_t i = 0; i < entries.size() && total > budget; ++i) {
        ReportEntry& e = entries[i];
        if (removed[i] || e.name.find("/logs/") == std::string::npos || ends_with(e.name, ".prev.log")) continue;
        const std::uint64_t excess = total - budget;
        if (excess < e.data.size()) {
            // Cuts at a line's end so the log still starts with a whole line. With 100 bytes too
            // many and the next line feed at 130, 131 bytes go and the total fits. If nothing
            // would remain after that line feed, the entry is dropped whole below.
            const std::size_t lf = e.data.find('\n', static_cast<std::size_t>(excess));
            if (lf != std::string::npos && lf + 1 < e.data.size()) {
                e.data.erase(0, lf + 1);
                total -= lf + 1;
                continue;
            }
        }
        total -= entry_cost(e);
        removed[i] = true;
    }
    // The test compares before it decrements, so the unsigned index runs down to 0 without
    // wrapping.
    for (std::size_t i = entries.size(); i-- > 0 && total > budget;) {
        if (!removed[i] && ends_with(entries[i].name, ".dmp")) {
            total -= entry_cost(entries[i]);
            removed[i] = true;
        }
    }
    std::size_t keep = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (removed[i]) continue;
        if (keep != i) entries[keep] = std::move(entries[i]);
        ++keep;
    }
    entries.resize(keep);
    return total <= budget;
}

// A true `trimmed` from the caller means something was already cut while collecting, so the limit
// note is added even when the size fits.
bool finish_report(std::vector<ReportEntry>& entries, std::string summary, bool trimmed,
                   const std::vector<std::string>& secrets) {
    entries.insert(entries.begin(), ReportEntry{"summary.txt", std::move(summary)});
    if (!privacy_check(secrets, entries)) return false;
    if (!trimmed && zip_size(entries) <= report_budget) return true;
    // Added before trimming so that its bytes count towards the budget. The front entry is the
    // summary inserted above, which trim_report leaves alone because its name is neither a log nor
    // a dump.
    entries.front().data += limit_note;
    const bool fits = trim_report(entries, trimmed, report_budget);
    // The entries have changed since the first check, so they are searched again.
    return privacy_check(secrets, entries) && fits;
}

std::filesystem::path temp_folder() {
    std::filesystem::path t = qvplat::known_folder_path(qvplat::KnownFolder::temp);
    // The buffer the temporary path is read into holds 259 characters and the end.
    if (t.empty() || t.string().size() + 1 >= 260) return {};
    return t;
}

// Zero-padding gives every date and time part a fixed width, so names sort by time. With a
// four-digit year the head takes 30 characters of the buffer.
std::string report_file_name(int year, int month, int day, int hour, int minute, std::string_view id) {
    char head[64];
    std::snprintf(head, sizeof head, "Quorvane-report-%04u%02u%02u-%02u%02u-", static_cast<unsigned>(year),
                  static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                  static_cast<unsigned>(minute));
    return std::string(head) + std::string(id) + ".zip";
}

}  // namespace qvdiag
