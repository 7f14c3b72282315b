#include "diag/diag_text.h"

#include <algorithm>

#include "common/process/crash_marks.h"
#include "common/files/data_folder.h"
#include "common/ids.h"
#include "common/json/json_quote.h"
#include "diag/diag_sources.h"
#include "diag/redaction.h"
#include "diag/report_entries.h"
#include "diag/system_info.h"
#include "link/pair_redact.h"
#include "platform/files/files.h"

namespace qvdiag {
namespace {

// The crash dumps' names as the folder lists them; "none\n" when there is none.
std::string crash_dump_list(const std::filesystem::path& folder) {
    std::vector<qvplat::DirEntry> found;
    if (qvplat::list_directory(folder, "crash-*.dmp", found) != qvplat::Err::ok || found.empty()) return "none\n";
    std::string out;
    for (const qvplat::DirEntry& e : found) out += e.name + "\n";
    return out;
}

std::string sound_description(const SoundChoice& s) {
    if (s.desktop) return "whole desktop";
    if (!s.apps.empty()) return "game + " + s.apps;
    return "game only";
}

}  // namespace

std::string diag_text() {
    qv::redact_add_pairings();
    const SoundChoice sound = source_send_sound();
    const std::filesystem::path folder = qv::data_folder();
    const std::string prev_log = read_log_tail(folder / "sender.prev.log", 8000);
    const std::string log = read_log_tail(folder / "sender.log", 24000);
    const std::string status = source_sender_status();
    std::string t = "Quorvane Gaming PC diagnostics\n";
    t += "build " __DATE__ " " __TIME__ "\n";
    t += windows_version_text();
    t += "\ncomputer " + qv::computer_name();
    t += std::string("\nsender running ") + (source_sender_sending() ? "yes" : "no");
    t += std::string(", start with Windows ") + (source_autostart_on() ? "on" : "off");
    t += ", sound " + sound_description(sound);
    t += "\n\n== status ==\n" + status;
    t += "\n\n== sender.log (this run) ==\n" + log;
    t += "\n== sender.prev.log (last run) ==\n" + prev_log;
    t += "\n== crash dumps ==\n" + crash_dump_list(folder);
    return t;
}

bool previous_crash() {
    // One listing for all five questions: the page asks this several times a second.
    const qv::CrashMarks marks(qv::data_folder());
    for (const char* pattern : {"crash-tray-*.dmp", "crash-qv_tray.exe-*.dmp", "crash-Quorvane.exe-*.dmp"})
        if (marks.newest_unclean("tray", pattern) != 0) return true;
    return marks.newest_sender() != 0;
}

// Line feeds are escaped, not dropped: the page copies this text as it is,
// and without them it would be one unreadable line.
std::string diag_api_reply() { return "{\"text\":" + qv::json_quote(redact_text(diag_text())) + "}"; }

}  // namespace qvdiag
