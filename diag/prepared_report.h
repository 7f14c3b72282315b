#pragma once
// The tray's one prepared diagnostic report: made by POST /api/diag/bundle,
// previewed, viewed and saved by its sub-routes, and read by the feedback
// upload.
//
// How the upload uses it:
//     qvdiag::PreparedReport& r = qvdiag::prepared_report();
//     std::unique_lock hold(r.lock, std::try_to_lock);
//     if (!hold) -> 409 (busy)
//     if (r.id.empty() || id != r.id) -> 404
//     if (!qvdiag::privacy_check_now(r.entries)) -> 422     (diag/report_secrets.h)
//     std::string zip; if (!r.read_archive(zip)) -> 500
//     ... upload `zip` while still holding `hold` ...
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "diag/zip.h"
#include "platform/files/files.h"

namespace qvdiag {

struct PreparedReport {
    std::mutex lock;                  // only ever try-locked, never waited for
    std::vector<ReportEntry> entries; // in archive order, after trimming
    qvplat::File file;                // the temporary archive, removed when closed
    std::string id;                   // 16 lower-case hex digits; empty while no report exists
    std::string name;                 // Quorvane-report-YYYYMMDD-HHMM-<id>.zip
    std::filesystem::path saved_path; // the Desktop copy; empty until saved

    // The archive: exactly zip_size(entries) bytes read from the file's
    // start in one read. False (and `out` empty) when that size is 0, there
    // is no file, or the seek or the read fails or comes up short. Call with
    // `lock` held.
    bool read_archive(std::string& out);
};

// The process's prepared report.
PreparedReport& prepared_report();

}  // namespace qvdiag
