#pragma once
// The rule sets every outgoing diagnostic text passes through, and the
// privacy check against pairing secrets.
//
// The rules run on RE2 (see regex_rule.h): linear in the text's length and
// without recursion, so texts of any length are matched whole on any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diag/zip.h"

namespace qvdiag {

// The base rules, applied to any text.
std::string redact_text(std::string_view text);
// Line by line: drops over-long lines, pairing codes, secrets to the end of
// the line and every URL, then the base rules; the result is valid UTF-8.
std::string redact_report_text(std::string_view text);
// The support archive's pass: base rules, URL paths, six spaced digits, then
// every listed secret literally over the whole text.
std::string redact_support_text(const std::vector<std::string>& secrets, std::string_view text);
// redact_report_text, then JSON-quoted.
std::string json_quote_redacted(std::string_view text);

// True when no secret (nor its UTF-16LE widening) occurs in any entry.
bool privacy_check(const std::vector<std::string>& secrets, const std::vector<ReportEntry>& entries);

// Below: the pieces, exposed for tests.

// Where each chunk of the support pass ends (exclusive offsets, the last one
// the text's size): after the first line feed at or beyond 16 KiB.
std::vector<std::size_t> redaction_chunk_ends(std::string_view text);
// Strict UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view text);
// Bytes of an ANSI code page as UTF-8 (1252 mapped fully; other pages keep
// ASCII and turn other bytes into U+FFFD).
std::string ansi_to_utf8(std::string_view text, std::uint32_t code_page);

}  // namespace qvdiag
