#pragma once
// What a diagnostic report holds: the summary, the Streaming PC's report,
// the Gaming PC's logs, crash dumps, statistics, system information and
// settings, checked for secrets and fitted to the budget.
#include <string>
#include <vector>

#include "diag/zip.h"

namespace qvdiag {

inline constexpr std::string_view gaming_pc_only_note =
    "\nGaming PC only: the streaming PC was unreachable or did not provide a report. Check the connection and "
    "Receiver version.\n";

// False when the Streaming PC refused, a secret was found or the list could
// not be brought under the budget.
bool report_contents(const std::string& id, std::vector<ReportEntry>& entries);

}  // namespace qvdiag
