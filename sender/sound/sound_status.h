#pragma once
// The sound members of the sender status file: the sound channels whose
// playback device is missing, the desktop-mode pair, the keep-off values and
// acknowledgements, and the duplicate-voice verdict.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_state.h"
#include "audio/sound_source.h"
#include "audio/voice_check.h"
#include "sender/status/sender_state.h"
#include "sender/status/status_file.h"

namespace qvsend {

// ["Game","Music"]: the roles whose device is missing, always in the order
// Game, Chat, Music, Alerts whatever order they went in.
std::string roles_missing_json(qvaudio::SoundRoles& roles);

// Points the status file's roles, keep-off and desktop-mode members at the
// sound engine: the builder reads them itself at each write (the keep-off
// lock after the status mutex). music_set: the Music track's set exists.
void use_sound_status_sources(StatusSources& src, qvaudio::SoundRoles& roles, qvaudio::KeepOffState& ko,
                              const std::atomic<bool>& music_set);

// The sound tracks' underruns once a second: each track's running count,
// by name; the line names those that ran dry since the last call (empty when
// none did) and the status total is published.
struct UnderrunTally {
    std::vector<std::uint64_t> last;
    std::string second(const std::vector<std::pair<std::string, std::uint64_t>>& counts, SenderState& st);
};

// A capture packet handed over this long after its last sample was due is
// named in the second's lines: the mix takes sound 60 ms behind, so one that
// late comes close to running dry.
constexpr double kLateCaptureNoteS = 0.025;

// The second's line for the tracks whose capture was late (empty when none
// was): the longest delay by name, with how much of it went to taking the
// packet from the device and to handing it to the mixer; the rest is the
// capture thread waking late.
std::string late_capture_line(const std::vector<std::pair<std::string, qvaudio::DeliveryTimes>>& times);

// The sound tracks' frames dropped at their sources' one-second bound, once a
// second: the line names the tracks that lost sound since the last call, in
// whole milliseconds (empty when none did). The sending loop held up for
// more than a second loses that sound by design; the line says it happened.
struct DroppedSoundTally {
    std::vector<std::uint64_t> last;
    std::string second(const std::vector<std::pair<std::string, std::uint64_t>>& frames);
};

// Copies a published duplicate-voice result ("voice_dup*" members).
void copy_voice_check_status(const qvaudio::VoiceCheckResult& r, double audio_offset_s, SenderState& st);

}  // namespace qvsend
