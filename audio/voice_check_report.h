#pragma once
// How the duplicate-voice check's result reaches the log and the status file.
#include <string>

#include "audio/voice_check.h"

namespace qvaudio {

// The log line for a newly published result, or empty when nothing changed
// that is worth a line (same verdict and strong flag, or verdict 0).
std::string voice_check_log_line(const VoiceCheckResult& previous, const VoiceCheckResult& now);

// The five numbers the status file shows for a result: the verdict, the
// capture lag, the envelope correlation in hundredths, the strong flag
// (verdict 2 and strong) and, when strong, the waveform delay less the A/V
// offset in ms (else -999).
struct VoiceCheckStatus {
    int dup = 0, lag_ms = 0, corr = 0, strong = 0;
    long long out_ms = 0;
};
VoiceCheckStatus voice_check_status(const VoiceCheckResult& r, double audio_offset_s);

// The status file's members for those numbers, each after a comma.
std::string voice_check_status_text(const VoiceCheckStatus& v);

// The same for a result; audio_offset_s is the configured A/V offset in seconds.
std::string voice_check_status_fields(const VoiceCheckResult& r, double audio_offset_s);

}  // namespace qvaudio
