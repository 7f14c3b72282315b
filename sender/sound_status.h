#pragma once
// The sound members of the sender status file: the sound channels whose
// playback device is missing, the desktop-mode pair, the keep-off values and
// acknowledgements, and the duplicate-voice verdict.
#include <string>

#include "audio/capture_state.h"
#include "audio/voice_check.h"
#include "sender/sender_state.h"
#include "sender/status_file.h"

namespace qvsend {

// ["Chat","Alerts"]: the roles whose device is missing, in the order they went.
std::string roles_missing_json(qvaudio::SoundRoles& roles);

// Points the status file's roles and desktop-mode members at the sound engine.
void use_sound_status_sources(StatusSources& src, qvaudio::SoundRoles& roles);

// Copies the keep-off values into the state the status file is built from
// ("exclude_state", "exclude_pid", "exclude_session", "exclude_ack_gen",
// "exclude_music", "music_ack_gen"); music_track: a Music track is sent.
// Call with the state's status mutex held, once a second and on a change.
void copy_keep_off_status(qvaudio::KeepOffState& ko, bool music_track, SenderState& st);

// Copies a published duplicate-voice result ("voice_dup*" members).
void copy_voice_check_status(const qvaudio::VoiceCheckResult& r, double audio_offset_s, SenderState& st);

}  // namespace qvsend
