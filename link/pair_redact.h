#pragma once
// Redaction entries for the pairing: the Streaming PC's name and the forms
// under which a pairing secret could show up in a log.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Appends to `list` the forms of a 32-byte pairing secret: its raw bytes; its
// 64 lower-case hex digits; `text` (the key id, say); and, unless the secret is all zeros, the
// SRT passphrase derived from it. Every form but the raw bytes is followed by
// its upper-case form. Empty texts are never appended. The caller wipes the
// list when done.
void add_link_key_redactions(std::vector<std::string>& list, const std::uint8_t secret[32], std::string_view text);

// Adds to the process-wide redaction list, for the saved local and cloud
// pairings that are paired, the Streaming PC's name (when longer than 2
// bytes), and nothing of the secret. The loaded secrets are wiped.
void redact_add_pairings();

}  // namespace qv
