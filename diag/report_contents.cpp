/*
 * Builds the entry list of one report in a fixed order: the Streaming PC's files first, then this
 * PC's logs, dumps, statistics and settings. The secrets are collected before gathering starts and
 * reach finish_report at the end, where the summary joins the list. The trimmed flag travels the
 * same way and records whether something was left out.
 */
#include "diag/report_contents.h"

#include "common/files/data_folder.h"
#include "diag/diag_sources.h"
#include "diag/diag_text.h"
#include "diag/live_report.h"
#include "diag/redaction.h"
#include "diag/report_bundle.h"
#include "diag/report_entries.h"
#include "diag/report_secrets.h"
#include "diag/system_info.h"
#include "link/pair_file.h"

namespace qvdiag {
namespace {

// The Streaming PC's files leave this PC as its own do: every text through
// the report redaction; crash dumps are binary and go as they are.
void redact_live_entries(std::vector<ReportEntry>& entries, std::size_t from) {
    for (std::size_t i = from; i < entries.size(); ++i)
        if (!entries[i].name.ends_with(".dmp")) entries[i].data = redact_report_text(entries[i].data);
}

}  // namespace

bool report_contents(const std::string& id, std::vector<ReportEntry>& entries) {
    const std::filesystem::path folder = qv::data_folder();
    SecretList secrets;
    collect_report_secrets(secrets);
    bool trimmed = false;
    qvlink::Pairing pairing = qvlink::current_pairing();
    // Marks where the Streaming PC's entries begin, so the redaction pass skips whatever the
    // caller's list already held.
    const std::size_t live_from = entries.size();
    const LiveOutcome live = collect_live_report(pairing, entries, trimmed);
    pairing.wipe_secret();
    // A refusal ends the whole report, with the pairing's secret already wiped; live_none goes on
    // and only adds a note to the summary.
    if (live == live_refused) return false;
    redact_live_entries(entries, live_from);
    add_log_tails(entries, folder, "play/logs/",
                  {"sender.log", "sender.prev.log", "tray-start.log", "tray-start.prev.log", "tray.log", "tray.prev.log",
                   "tray.err.log", "tray.err.prev.log"});
    if (add_crash_dumps(entries, folder, "play/crash/")) trimmed = true;
    entries.push_back({"stats.csv", redact_report_text(stats_csv_from_ring(folder / "sender-stats.ring", stats_header))});
    entries.push_back({"system.json", system_info_json()});
    entries.push_back({"settings.json", report_settings_json(folder, source_send_sound())});
    std::string summary = "Report ID: " + id + "\n" + diag_text();
    if (live == live_none) summary += gaming_pc_only_note;
    return finish_report(entries, redact_report_text(summary), trimmed, secrets.texts());
}

}  // namespace qvdiag
