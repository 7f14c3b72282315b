#pragma once
// How the duplicate-voice check's result reaches the log and the status file.
#include <string>

#include "audio/voice_check.h"

namespace qvaudio {

// The log line for a newly published result, or empty when nothing changed
// that is worth a line (same verdict and strong flag, or verdict 0).
std::string voice_check_log_line(const VoiceCheckResult& previous, const VoiceCheckResult& now);

// The status file's members, each after a comma. audio_offset_s is the
// configured A/V offset in seconds.
std::string voice_check_status_fields(const VoiceCheckResult& r, double audio_offset_s);

}  // namespace qvaudio
