/*
 * Condenses a finished Stream Test result into a verdict with a problem count, and carries a list
 * of such entries to and from text. history_entry_of makes an entry, history_push places it in the
 * list, and history_text writes the list in the order it has, so that order survives a reload
 * through parse_history. The list belongs to the caller; nothing here keeps state or locks.
 */
#include "checks/stream_history.h"

#include <cstdio>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/files/file_read.h"
#include "tray/tray_print.h"

namespace qvchecks {

namespace {

std::filesystem::path history_path() { return qv::data_folder() / "streamtest-history.txt"; }

}  // namespace

HistoryEntry history_entry_of(const StreamTestResult& result, std::uint64_t unix_secs) {
    HistoryEntry e;
    e.at = unix_secs;
    bool bad = false;
    for (const CheckLine& l : result.lines) {
        if (l.tone == "bad") bad = true;
        // Stops at 99 because parse_history refuses a larger count, and the whole line would be
        // lost on the next load.
        if ((l.tone == "warn" || l.tone == "bad") && e.problems < 99) ++e.problems;
    }
    // "partial" needs an incomplete result without problems; an incomplete one with a single
    // warning is "warn".
    e.verdict = bad ? "bad" : e.problems > 0 ? "warn" : result.complete ? "ok" : "partial";
    return e;
}

std::string history_text(const std::vector<HistoryEntry>& history) {
    std::string out;
    for (const HistoryEntry& e : history)
        out += std::to_string(e.at) + " " + e.verdict + " " + std::to_string(e.problems) + "\n";
    return out;
}

std::vector<HistoryEntry> parse_history(std::string_view text) {
    std::vector<HistoryEntry> out;
    std::size_t pos = 0;
    while (out.size() < history_max) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;
        // sscanf needs a terminated copy; a line with a zero byte ends there, as it would in C.
        const std::string line(text.substr(pos, nl - pos));
        pos = nl + 1;
        unsigned long long at = 0;
        // Holds "partial", seven characters, and the terminator; %7s keeps a longer word within
        // that.
        char word[8] = {};
        unsigned problems = 0;
        if (std::sscanf(line.c_str(), "%llu %7s %u", &at, word, &problems) != 3) continue;
        const std::string_view w(word);
        if (at == 0 || problems > 99 || (w != "ok" && w != "warn" && w != "bad" && w != "partial")) continue;
        out.push_back({static_cast<std::uint64_t>(at), std::string(w), problems});
    }
    return out;
}

void history_push(std::vector<HistoryEntry>& history, HistoryEntry entry) {
    history.insert(history.begin(), std::move(entry));
    if (history.size() > history_max) history.resize(history_max);
}

// The longest line takes 20+1+7+1+2+1 = 32 bytes, so five lines need at most 160 and fit in the
// head that is read.
std::string read_streamtest_history() { return qv::read_file_head(history_path()); }

bool write_streamtest_history(const std::string& text) {
    if (qv::atomic_write(history_path(), text)) return true;
    // The previous file stays; the list in memory is whole and the next run writes it all.
    qv::tray_print_err("streamtest: could not write streamtest-history.txt; the results are kept until the tray ends "
                       "and written again after the next run\n");
    return false;
}

}  // namespace qvchecks
