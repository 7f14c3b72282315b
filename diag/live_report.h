#pragma once
// The Streaming PC's own report, asked for over one control-link session:
// Base64 chunks of a ZIP archive and its SHA-256, checked entry by entry.
#include <string_view>
#include <vector>

#include "diag/zip.h"
#include "link/conn.h"
#include "link/pairing.h"
#include "link/session.h"

namespace qvdiag {

enum LiveOutcome { live_none = 0, live_received = 1, live_refused = 2 };

inline constexpr int live_report_wait_ms = 15000;
inline constexpr std::size_t live_chunk_max = 32768;
inline constexpr std::size_t live_archive_max = 5000000;
inline constexpr int live_chunks_max = 153;
inline constexpr std::size_t live_entries_max = 16;

// Opens a session, sends diag.collect and receives the answer. On
// live_received the accepted entries are appended; otherwise `entries` is unchanged.
LiveOutcome collect_live_report(const qvlink::Pairing& pairing, std::vector<ReportEntry>& entries, bool& trimmed);

// The receiving half, on an open session, waiting at most `wait_ms` in all.
LiveOutcome receive_live_report(qvlink::Conn& conn, qvlink::Sess& sess, std::vector<ReportEntry>& entries,
                                bool& trimmed, int wait_ms = live_report_wait_ms);

// Every name allowed and at most once, sizes within their limits, the three
// required files present. Sets `trimmed` for the exact limit note.
bool check_live_entries(const std::vector<ReportEntry>& entries, bool& trimmed);

}  // namespace qvdiag
