/*
 * Gathers diagnostics, state, selected files and a folder listing in memory, then writes them as
 * one ZIP to Downloads. support_logs drives it all: it collects the secrets, passes each text
 * except the fixed README through the redaction, wipes the secrets and only then builds the
 * archive. The ZIP is written under a temporary name and moved into place, so a failed write does
 * not leave a partial file under the final name. Failures set the status to 500 and return an
 * error reply.
 */
#include "diag/support_archive.h"

#include <cctype>
#include <cstdio>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/bytes/hex.h"
#include "common/json/json_quote.h"
#include "diag/diag_sources.h"
#include "diag/diag_text.h"
#include "diag/redaction.h"
#include "diag/report_entries.h"
#include "diag/report_secrets.h"
#include "diag/zip.h"
#include "link/pair_file.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "platform/gui/shell.h"
#include "platform/files/known_folders.h"

namespace qvdiag {
namespace {

using qvplat::Err;

constexpr std::uint64_t support_log_max = 4194304;
constexpr std::size_t path_reply_max = 779;
constexpr const char* save_failed = "{\"error\":\"Could not save the file in Downloads\"}";

void push_with_upper(SecretList& list, std::string text) {
    if (text.empty()) return;
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    list.texts().push_back(std::move(text));
    // The text has been moved away by now, so the comparison uses the stored copy. "ab1" adds
    // "ab1" and "AB1", while "12" has no separate upper form and is added once.
    if (upper != list.texts().back()) list.texts().push_back(std::move(upper));
}

// The hex texts of the saved pairings' secrets and their key ids (which name
// the link marker files), lower and upper case: the report's privacy check
// counts a key id as a secret too.
void support_secrets(SecretList& list) {
    qvlink::Pairing pairings[2] = {qvlink::load_pairing(), qvlink::load_cloud_pairing("")};
    for (qvlink::Pairing& p : pairings) {
        if (p.paired) {
            push_with_upper(list, qv::hex_lower(p.secret.data(), 32));
            push_with_upper(list, p.kid);
        }
        // Wiped outside the test, so a pairing that is not paired is cleared as well.
        p.wipe_secret();
    }
}

bool is_regular(const std::filesystem::path& p) {
    qvplat::FileInfo info;
    // Links are turned down along with folders, so a name in the data folder cannot bring in a
    // file from elsewhere.
    return qvplat::get_attributes(p, info) == Err::ok && !info.directory && !info.reparse_point;
}

std::string files_list(const std::filesystem::path& folder) {
    std::vector<qvplat::DirEntry> found;
    std::string out;
    if (qvplat::list_directory(folder, "*", found) != Err::ok) return out;
    for (const qvplat::DirEntry& e : found) {
        // A find from the right limited to position 0 is a prefix test: names starting with
        // brb-picture stay off the list.
        if (e.info.directory || e.info.reparse_point || e.name.rfind("brb-picture", 0) == 0) continue;
        out += e.name + "  " + std::to_string(e.info.size) + " bytes\r\n";
    }
    return out;
}

bool write_archive(const std::filesystem::path& part, const std::filesystem::path& target, const std::string& zip) {
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::write;
    o.share = qvplat::file_share::none;
    o.disposition = qvplat::Disposition::create_always;
    // If the temporary name is a link, this opens the link itself and not the file it points to.
    o.flags = qvplat::open_flag::open_reparse_point;
    qvplat::File f;
    if (qvplat::open_file(part, o, f) != Err::ok) return false;
    const bool written = qv::write_all(f, zip);
    // The handle shares nothing, so it must be closed before the move can rename the file.
    f.close();
    return written && qvplat::move_file(part, target, qvplat::move_flag::replace_existing) == Err::ok;
}

}  // namespace

std::filesystem::path downloads_folder() { return qvplat::known_folder_path(qvplat::KnownFolder::downloads); }

std::string support_readme() {
    return "Quorvane support logs (Gaming PC)\r\nBuilt " __DATE__
           ". Keys, tokens, pairing files, PC names, user names, IP addresses and window titles are removed. Nothing in "
           "here can link a PC or go live.\r\n";
}

std::string support_file_name(int year, int month, int day, int hour, int minute, int second) {
    char name[64];
    std::snprintf(name, sizeof name, "Quorvane-support-%04u%02u%02u-%02u%02u%02u.zip", static_cast<unsigned>(year),
                  static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                  static_cast<unsigned>(minute), static_cast<unsigned>(second));
    return name;
}

std::string support_logs(int& status, bool show) {
    const std::filesystem::path downloads = downloads_folder();
    if (downloads.empty()) {
        status = 500;
        return "{\"error\":\"Could not find your Downloads folder\"}";
    }
    SecretList secrets;
    support_secrets(secrets);
    // Holds the list by reference, so each call must come before the wipe below; afterwards there
    // would be no secrets left to match.
    const auto redacted = [&secrets](std::string_view text) { return redact_support_text(secrets.texts(), text); };
    const std::filesystem::path folder = qv::data_folder();
    std::vector<ReportEntry> entries;
    entries.push_back({"README.txt", support_readme()});
    entries.push_back({"diagnostics.txt", redacted(diag_text())});
    entries.push_back({"state.json", redacted(source_state_json())});
    for (const char* name : {"sender.log", "sender.prev.log", "sender-status.json", "play-prefs.json", "tray-start.log",
                             "send-sound.txt", "card-monitor.txt", "av-offset.txt"}) {
        // Checked first because read_log_tail returns a "(no file)" note, which would otherwise
        // become an entry for each missing file.
        if (is_regular(folder / name))
            entries.push_back({std::string("logs/") + name, redacted(read_log_tail(folder / name, support_log_max))});
    }
    entries.push_back({"files.txt", redacted(files_list(folder))});
    secrets.wipe();

    const qvplat::SystemTime t = qvplat::local_time();
    const std::string name = support_file_name(t.year, t.month, t.day, t.hour, t.minute, t.second);
    const std::filesystem::path target = downloads / name;
    std::filesystem::path part = target;
    // Gives a name ending in .zip.part in the same folder, so the final move is a rename within
    // one folder.
    part += ".part";
    // ZIP dates pack the years since 1980 above four month bits and five day bits.
    const auto dos_date = static_cast<std::uint16_t>((t.year - 1980) << 9 | t.month << 5 | t.day);
    // Seconds are stored in steps of two: 13:45:30 gives 13 * 2048 + 45 * 32 + 15 = 28079.
    const auto dos_time = static_cast<std::uint16_t>(t.hour << 11 | t.minute << 5 | t.second / 2);
    // An empty result counts as failure below, where the temporary file is deleted whichever of
    // the three conditions failed.
    const std::string zip = zip_write(entries, dos_date, dos_time);
    // A path too long for the reply is refused rather than cut.
    if (zip.empty() || target.string().size() > path_reply_max || !write_archive(part, target, zip)) {
        (void)qvplat::delete_file(part);
        status = 500;
        return save_failed;
    }
    if (show) qvplat::gui::reveal_in_folder(target);
    return "{\"ok\":1,\"file\":\"" + qv::json_escape_drop_ctl(name) + "\",\"path\":\"" +
           qv::json_escape_drop_ctl(target.string()) + "\"}";
}

}  // namespace qvdiag
