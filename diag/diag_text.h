#pragma once
// The plain diagnostics text (unredacted: every caller redacts it) and the
// check for crashes that no orderly exit followed.
#include <string>

namespace qvdiag {

// Build, Windows version, computer, sender state, sound, the sender's status
// and log tails, and the crash dumps of the data folder.
std::string diag_text();

// The data folder holds a tray or sender crash dump newer than its kind's
// clean-exit marker.
bool previous_crash();

// GET /api/diag: {"text":"<redacted diagnostics>"}.
std::string diag_api_reply();

}  // namespace qvdiag
