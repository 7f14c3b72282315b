#pragma once
// What the local evidence says about a Music check: a change on this PC
// during a run, a finished result gone out of date, and whether the music
// program is playing by the sender's program list.
#include <string>
#include <string_view>

#include "tray/sound/music_evidence.h"

namespace qvchecks {

// The evidence before any was taken.
inline constexpr qvmcrun::Evidence default_evidence{1, 1, 0, 0, 0, 0};

// The error that ends a run before a later sample; "" when none. b: the
// evidence taken at step 0, c: the current one, gaming: the music source is
// on this PC.
std::string evidence_run_error(const qvmcrun::Evidence& b, const qvmcrun::Evidence& c, bool gaming);
// The error after the step-0 sample: the music program can't be captured on its own.
std::string evidence_start_error(const qvmcrun::Evidence& b, bool gaming);
// Why a finished result is out of date; "" when it still holds.
std::string evidence_stale_text(const qvmcrun::Evidence& baseline, const qvmcrun::Evidence& c, bool gaming);

// Whether the first entry of the program list named `program` (ASCII case
// ignored) has a peak of at least 0.01.
bool app_list_playing(std::string_view list, std::string_view program);

}  // namespace qvchecks
