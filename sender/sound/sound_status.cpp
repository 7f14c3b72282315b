/*
 * Turns the sound engine's counters and states into status-file members and once-a-second text
 * lines. Roles and keep-off values are pulled through callbacks, while the voice verdict and the
 * underrun total are stored into SenderState. The two tallies remember the previous counts by
 * position, so their caller must pass the tracks in the same order every time.
 */
#include "sender/sound/sound_status.h"

#include "audio/voice_check_report.h"
#include "common/text/printf_text.h"

namespace qvsend {

std::string roles_missing_json(qvaudio::SoundRoles& roles) { return missing_roles_text(roles.missing, roles.lock); }

void use_sound_status_sources(StatusSources& src, qvaudio::SoundRoles& roles, qvaudio::KeepOffState& ko,
                              const std::atomic<bool>& music_set) {
    // The callbacks hold references, so roles, ko and music_set must outlive src.
    src.roles_missing = [&roles] { return roles_missing_json(roles); };
    src.exclusions = [&ko, &music_set] {
        ExclusionValues v;
        v.state = ko.exclude_state.load();
        v.pid = ko.exclude_pid.load();
        v.session = ko.exclude_session_id();
        v.ack_gen = ko.exclude_ack_gen.load();
        v.music = music_set.load();
        v.music_ack_gen = ko.music_ack_gen.load();
        return v;
    };
    // This sender has no desktop-exclude mode: always the Music-app form.
    src.desktop_mode_fields = [](bool) { return qvaudio::desktop_mode_fields(); };
}

void copy_voice_check_status(const qvaudio::VoiceCheckResult& r, double audio_offset_s, SenderState& st) {
    const qvaudio::VoiceCheckStatus v = qvaudio::voice_check_status(r, audio_offset_s);
    st.voice_dup.store(v.dup);
    st.voice_dup_lag_ms.store(v.lag_ms);
    st.voice_dup_corr.store(v.corr);
    st.voice_dup_strong.store(v.strong);
    st.voice_dup_out_ms.store(static_cast<int>(v.out_ms));
}

std::string UnderrunTally::second(const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                                  SenderState& st) {
    // A track seen for the first time starts from 0, so its whole count so far is reported as new.
    last.resize(counts.size(), 0);
    std::string named;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        total += counts[i].second;
        if (counts[i].second > last[i])
            named += (named.empty() ? " " : ", ") + counts[i].first + " +" + std::to_string(counts[i].second - last[i]);
        // Stored even when the count went down, so a restarted counter reports again from its new
        // value: 9, then 2, then 5 gives +3.
        last[i] = counts[i].second;
    }
    // Published before the early return, so the total stays current in seconds when no track ran
    // dry.
    st.sound_underruns.store(static_cast<std::int64_t>(total));
    if (named.empty()) return {};
    return "        underruns:" + named + " (a sound capture ran dry; silence filled in)\n";
}

std::string late_capture_line(const std::vector<std::pair<std::string, qvaudio::DeliveryTimes>>& times) {
    std::string named;
    // Times are in seconds; unlike the tallies, nothing is kept between calls.
    for (const auto& [name, t] : times)
        if (t.late >= kLateCaptureNoteS)
            named += qv::printf_text("%s %s %.0f ms (taking it %.1f ms, handing it over %.1f ms)", named.empty() ? "" : ",",
                                     name.c_str(), t.late * 1000.0, t.fetch * 1000.0, t.hand_over * 1000.0);
    if (named.empty()) return {};
    return "        capture late:" + named + "\n";
}

std::string DroppedSoundTally::second(const std::vector<std::pair<std::string, std::uint64_t>>& frames) {
    last.resize(frames.size(), 0);
    std::string named;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].second > last[i]) {
            // 1 lost frame gives (1 + 47) / 48 = 1 ms and 49 give 2 ms, so a loss never shows as 0
            // ms.
            const std::uint64_t ms = (frames[i].second - last[i] + 47) / 48;   // 48 frames a millisecond, rounded up
            named += (named.empty() ? " " : ", ") + frames[i].first + " " + std::to_string(ms) + " ms";
        }
        last[i] = frames[i].second;
    }
    if (named.empty()) return {};
    return "        sound dropped:" + named + " (the sending loop fell more than a second behind)\n";
}

}  // namespace qvsend
