#pragma once
// The outcome of the last five judged Stream Test runs, newest first, kept in
// "streamtest-history.txt" in the data folder: one line "<unix secs> <verdict>
// <problems>\n" per run.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checks/stream_eval.h"

namespace qvchecks {

struct HistoryEntry {
    std::uint64_t at = 0;      // Unix seconds of the evaluation
    std::string verdict;       // "ok", "warn", "bad" or "partial"
    std::uint32_t problems = 0;  // 0 to 99
    bool operator==(const HistoryEntry&) const = default;
};

inline constexpr std::size_t history_max = 5;

HistoryEntry history_entry_of(const StreamTestResult& result, std::uint64_t unix_secs);
std::string history_text(const std::vector<HistoryEntry>& history);
// At most five entries; lines that do not read are skipped, and a last piece
// without its line feed is ignored.
std::vector<HistoryEntry> parse_history(std::string_view text);
// Puts the entry in front and drops all after the fifth.
void history_push(std::vector<HistoryEntry>& history, HistoryEntry entry);

// The file's first 256 bytes ("" when it cannot be read).
std::string read_streamtest_history();
// The whole text, replaced at once.
bool write_streamtest_history(const std::string& text);

}  // namespace qvchecks
