/*
 * Turns a VoiceCheckResult into text for two outputs: a log sentence when the outcome changes, and
 * a JSON fragment for the status file. The log path compares two results passed in, since nothing
 * is remembered here. The status path first reduces the result to integers, then prints them, so
 * rounding and the -999 marker are settled before formatting.
 */
#include "audio/voice_check_report.h"

#include <cmath>
#include <cstdio>

namespace qvaudio {

std::string voice_check_log_line(const VoiceCheckResult& previous, const VoiceCheckResult& now) {
    if (now.verdict == 0) return {};
    if (now.verdict == previous.verdict && now.strong == previous.strong) return {};
    const char* what = now.verdict == 2 ? (now.strong ? "your voice is very likely ALSO in Game and apps (it may be on stream twice)"
                                                      : "your voice may ALSO be in Game and apps")
                                        : "voice not in Game and apps";
    char line[256];
    std::snprintf(line, sizeof line, "voice check: %s (envelope %.2f, waveform %.2f, capture lag %d ms)\n", what, now.envelope_corr,
                  now.waveform_corr, now.lag_ms);
    return line;
}

VoiceCheckStatus voice_check_status(const VoiceCheckResult& r, double audio_offset_s) {
    VoiceCheckStatus v;
    const bool strong = r.verdict == 2 && r.strong;
    v.dup = r.verdict;
    v.lag_ms = r.lag_ms;
    // Rounds to the nearest hundredth, so 0.876 becomes 88.
    v.corr = static_cast<int>(std::llround(100.0 * r.envelope_corr));
    v.strong = strong ? 1 : 0;
    // With a waveform lag of 180.4 ms and an offset of 0.15 s this gives 30.
    v.out_ms = strong ? std::llround(r.waveform_lag_ms - 1000.0 * audio_offset_s) : -999;
    return v;
}

std::string voice_check_status_text(const VoiceCheckStatus& v) {
    char buf[192];
    std::snprintf(buf, sizeof buf,
                  ",\"voice_dup\":%d,\"voice_dup_lag_ms\":%d,\"voice_dup_corr\":%d,\"voice_dup_strong\":%d,\"voice_dup_out_ms\":%lld",
                  v.dup, v.lag_ms, v.corr, v.strong, v.out_ms);
    return buf;
}

std::string voice_check_status_fields(const VoiceCheckResult& r, double audio_offset_s) {
    return voice_check_status_text(voice_check_status(r, audio_offset_s));
}

}  // namespace qvaudio
