#pragma once
// Wording of log lines that other code matches: kept here once, so a line
// and the rule that finds it cannot drift apart.
namespace qv {

// The sender's line when a closed game window is found again; it names the
// program, and the redaction of diagnostic reports looks for it.
inline constexpr char target_back_words[] = "target is back";

}  // namespace qv
