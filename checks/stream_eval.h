#pragma once
// Stream Test verdicts: the Streaming PC's last reading (what arrived over
// the link, and how OBS is set up and keeps up) turned into ordered lines
// with fixes, and whether the reading covered enough for a clean verdict.
// Pure functions of the reading.
#include <string>
#include <vector>

#include "checks/check_line.h"
#include "common/json/json.h"

namespace qvchecks {

struct StreamTestResult {
    std::string word;               // "done" once evaluated
    std::vector<CheckLine> lines;
    bool complete = false;          // the reading covered everything a full verdict needs
};

StreamTestResult evaluate_stream_result(const qv::JsonValue& document);

void judge_picture(const qv::JsonValue& transport, const qv::JsonValue& inventory, StreamTestResult& r);
void judge_sources(const qv::JsonValue& inventory, StreamTestResult& r);
void judge_sound_tracks(const qv::JsonValue& transport, StreamTestResult& r);
void judge_link(const qv::JsonValue& transport, StreamTestResult& r);
void judge_obs_video(const qv::JsonValue& inventory, StreamTestResult& r);
void judge_stream_encoder(const qv::JsonValue& inventory, StreamTestResult& r);

}  // namespace qvchecks
