/*
 * Brings the sound engine's state into the status file: missing roles are read through a callback,
 * while keep-off values and the voice verdict are copied into SenderState by calls.
 */
#include "sender/sound_status.h"

#include <cmath>

#include "common/json_quote.h"

namespace qvsend {

std::string roles_missing_json(qvaudio::SoundRoles& roles) {
    std::string out = "[";
    for (const std::string& name : roles.roles_missing()) {
        if (out.size() > 1) out += ",";
        out += "\"" + qv::json_escape_drop_ctl(name) + "\"";
    }
    return out + "]";
}

void use_sound_status_sources(StatusSources& src, qvaudio::SoundRoles& roles) {
    src.roles_missing = [&roles] { return roles_missing_json(roles); };
    // This sender has no desktop-exclude mode: always the Music-app form.
    src.desktop_mode_fields = [](bool) { return qvaudio::desktop_mode_fields(); };
}

void copy_keep_off_status(qvaudio::KeepOffState& ko, bool music_track, SenderState& st) {
    // A plain assignment, unlike the stores below, so this one depends on the caller holding the
    // status mutex.
    st.exclude_session = ko.exclude_session_id();
    st.exclude_state.store(ko.exclude_state.load());
    st.exclude_pid.store(ko.exclude_pid.load());
    st.exclude_ack_gen.store(ko.exclude_ack_gen.load());
    st.music_ack_gen.store(ko.music_ack_gen.load());
    st.exclude_music.store(music_track);
}

void copy_voice_check_status(const qvaudio::VoiceCheckResult& r, double audio_offset_s, SenderState& st) {
    const bool strong = r.verdict == 2 && r.strong;
    st.voice_dup.store(r.verdict);
    st.voice_dup_lag_ms.store(r.lag_ms);
    st.voice_dup_corr.store(static_cast<int>(std::llround(100.0 * r.envelope_corr)));
    st.voice_dup_strong.store(strong ? 1 : 0);
    // Waveform lag less the audio offset: 250 ms with 0.1 s gives 150; -999 stands for no strong
    // match.
    st.voice_dup_out_ms.store(strong ? static_cast<int>(std::llround(r.waveform_lag_ms - 1000.0 * audio_offset_s)) : -999);
}

}  // namespace qvsend
