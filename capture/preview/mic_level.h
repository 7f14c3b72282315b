#pragma once
// The microphone level of the preview: the peak of the microphone's samples,
// sent ten times a second as a level record.
#include <atomic>
#include <string>

#include "capture/preview/pipe_writer.h"
#include "platform/audio/sound_capture.h"

namespace qvcap {

struct MicLevel {
    float db = -120.0f;
    bool clip = false;
};
// The record for a peak: -120 dB at or below 0.000001, else 20 log10(peak)
// clamped to -120..0; clip at 0.999 and above.
MicLevel mic_level_of(double peak);

// Adds a packet to a running peak: absolute samples below 1,000,000 of a
// packet not flagged silent.
void mic_peak_add(const qvplat::SoundPacket& p, double& peak);

// Thread body: looks the microphone up by its device id, opens it and sends
// its status ("ok", "mic_none", "mic_fail") and level records until stop.
void preview_mic_level(const std::string& mic_id, PreviewPipeWriter& pipe, const std::atomic<bool>& stop);

// The loop after the open, on any capture (tests give a scripted one).
// False when it ended by a failure.
bool preview_mic_loop(qvplat::SoundCapture& capture, PreviewPipeWriter& pipe, const std::atomic<bool>& stop);

}  // namespace qvcap
