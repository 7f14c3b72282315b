#pragma once
// Music check results: the sentence naming the music source that was checked,
// one line per finding on a stream or VOD track (equal lines of several tracks
// merged), the recording's lines, and the texts of the Streaming PC's codes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check_line.h"
#include "common/json/json.h"

namespace qvchecks {

// What a Music check run reports.
struct MusicCheckReport {
    std::string outcome;                  // "error" or "pick" for a failed run; "done" once evaluated
    std::string source;                   // the sentence naming the music source checked
    std::vector<std::string> candidates;  // music sources the Streaming PC found
    std::vector<CheckLine> lines;
    std::uint32_t used_marks = 0;         // clean-track marks in force for the run (bits 0-5)
    std::vector<std::int32_t> rec_choices;  // recording tracks the page offers a mark for
};

// One element of the reading's "tracks" as the lines use it.
struct MusicTrackReading {
    std::uint32_t track = 0;
    bool live = false;
    bool is_protected = false;
    bool on_vod = false;
    bool pending = false;
    std::string name;  // the source name, "your music source" when none
};

// The user text of a check.result code; at_start for the answer to check.start.
std::string music_check_code_text(int code, bool at_start);

// After the step-0 sample: fills report.candidates and report.source; a
// non-empty answer ends the run (the source must be picked on the Streaming PC).
std::string music_source_selection(const qv::JsonValue& music, MusicCheckReport& report);
std::vector<std::string> music_candidates(const qv::JsonValue& selection);
// 'a', 'b'
std::string quoted_list(const std::vector<std::string>& names);
std::string music_source_how(std::string_view reason);

// After the step-4 sample: the lines, the recording lines and rec_choices; outcome "done".
void evaluate_music_result(const qv::JsonValue& music, MusicCheckReport& report);
CheckLine music_track_line(std::string_view finding, const MusicTrackReading& r);
std::string music_track_label(const MusicTrackReading& r);

// The recording's lines (appended without merging) and rec_choices.
void recording_verdicts(const qv::JsonValue& music, std::string_view source_name, MusicCheckReport& report);

}  // namespace qvchecks
