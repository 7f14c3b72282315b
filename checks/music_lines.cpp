/*
 * Turns the Streaming PC's JSON reading into user text. A run first resolves which music source
 * was used, and any text returned there ends it; the last sample is then evaluated into report
 * lines, one finding per track, with equal lines merged. The recording's lines are appended
 * afterwards, partly from the finding of the live track and partly from two bit masks. All results
 * collect in the caller's report, and nothing here keeps state or takes a lock, so the caller has
 * to guard a report that threads share.
 */
#include "checks/music_lines.h"

namespace qvchecks {

namespace {

constexpr std::string_view pending_suffix = " (Your recording's copy of this track isn't verified yet.)";
constexpr std::string_view obs_audio_props = "OBS > Edit > Advanced Audio Properties";

// Starts from 0, which stands for no track in this code: the VOD test excludes it, and recording
// tracks are kept only from 1 to 6.
std::uint64_t uint_of(const qv::JsonValue& v) {
    std::uint64_t n = 0;
    v.to_uint(n);
    return n;
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

// Not all codes come from the other PC. The source selection below uses 12 when it finds nothing,
// and the runner uses 3 for a good reply without a music object and 15 for a cancelled run. Only
// code 16 depends on at_start; a code without a case is shown by its number.
std::string music_check_code_text(int code, bool at_start) {
    switch (code) {
    case 0: return "The check could not run on your Streaming PC. Try again.";
    case 2: return "The check ran out of time. Run it again and follow each step when asked.";
    case 3:
        return "Music check (Preview) isn't available on your Streaming PC right now. Make sure OBS is open there, "
               "then try again.";
    case 4: return "Your Streaming PC didn't answer. Check that OBS is open there, then try again.";
    case 5:
        return "Something is on air on your Streaming PC. Stop streaming, recording, the virtual camera and the LIVE "
               "Studio projector there, then run the check. (An active replay buffer is fine: the check pauses it "
               "and starts it again.)";
    case 6: return "OBS on your Streaming PC is switching scenes. Wait a moment, then try again.";
    case 7: return "OBS on your Streaming PC is reconnecting a stream. Wait until that ends, then try again.";
    case 8:
        return "Your Streaming PC is busy with another request, such as Check sync. Wait about 15 seconds, then try "
               "again.";
    case 9:
        return "This Gaming PC isn't the one your Streaming PC is linked to right now. Reconnect your PCs, then try "
               "again.";
    case 10: return "Your OBS scenes or sources changed during the check. Run it again without changing OBS.";
    case 11:
        return "Your Gaming PC isn't sending to your Streaming PC right now. Start sending, wait a few seconds, then "
               "try again.";
    case 12:
        return "No music source was found on your Streaming PC. Show your music in the current scene (a source with "
               "\"music\" or \"Spotify\" in its name, or an Application Audio Capture of your music app), then try "
               "again.";
    case 13: return "A check is already running. Wait for it to finish.";
    case 14: return "A newer check replaced this one. Run it again.";
    case 15: return "Check cancelled.";
    case 16:
        return at_start ? "Update Quorvane on your Streaming PC to run Music check (Preview)."
                        : "The check got out of step. Run it again.";
    case 17:
        return "Quorvane is recording on your Streaming PC. Music check (Preview) makes test sounds, so run it after "
               "that recording ends.";
    default: return "The check stopped (code " + std::to_string(code) + "). Try again.";
    }
}

// Adds one name per array element, in order and without dropping duplicates, so the size can serve
// as the count of sources found.
std::vector<std::string> music_candidates(const qv::JsonValue& selection) {
    std::vector<std::string> out;
    const qv::JsonValue& list = selection.get("candidates");
    if (!list.is_array()) return out;
    for (const qv::JsonValue& c : list.items) out.push_back(c.get("name").str());
    return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += quoted(n);
    }
    return out;
}

// An unknown reason is passed through unchanged, so a new one from the Streaming PC still shows up
// in the sentence.
std::string music_source_how(std::string_view reason) {
    if (reason == "source_name") return "name match";
    if (reason == "app_capture") return "music app capture";
    if (reason == "chosen_source") return "your saved choice";
    if (reason == "quorvane_music") return "Quorvane Music track from your Gaming PC";
    if (reason.empty()) return "picked automatically";
    return std::string(reason);
}

// An empty answer lets the run go on, also when the reading has no selection object, in which case
// the report stays as it was. Candidates are stored before the status is looked at, so a run that
// ends with a request to pick still has them for the page.
std::string music_source_selection(const qv::JsonValue& music, MusicCheckReport& report) {
    const qv::JsonValue& sel = music.get("selection");
    if (!sel.is_object()) return "";
    report.candidates = music_candidates(sel);
    const std::string status = sel.get("status").str();
    if (status == "selected") {
        std::string s = "Checked " + quoted(sel.get("selected_name").str()) + " (" +
                        music_source_how(sel.get("selected_reason").str()) + ")";
        if (sel.get("source_pc").str() == "Streaming PC") s += " on your Streaming PC";
        if (sel.get("ambiguous").truthy()) {
            // An ambiguous reading that lists no candidate counts no other source.
            const std::size_t n = report.candidates.size();
            // The candidates include the selected source itself, so three candidates give two
            // others. The test for 0 keeps the unsigned subtraction from wrapping round to a huge
            // number.
            s += ". Other music sources: " + std::to_string(n > 0 ? n - 1 : 0);
        }
        report.source = s + ".";
        return "";
    }
    if (status == "chosen_source_unavailable")
        return "Your saved music source isn't in the current scene on your Streaming PC. Show it in the scene, then "
               "try again.";
    if (!report.candidates.empty())
        return "Several music sources found: " + quoted_list(report.candidates) +
               ". Pick one. Choosing here comes in a later build; for now show only one of them in the current scene.";
    return music_check_code_text(12, false);
}

// Live is tested first, so a track that is both the stream's and the VOD's is called the stream.
std::string music_track_label(const MusicTrackReading& r) {
    const std::string t = std::to_string(r.track);
    if (r.live) return "your stream (track " + t + ")";
    if (r.on_vod) return "your VOD track (track " + t + ")";
    return "track " + t;
}

// The finding word picks the text, and the track's flags refine it. Tone, head and fix together
// decide later whether two tracks share a line: texts without a track number, such as the muted
// one, come out equal for several tracks, while those that name the track stay apart.
CheckLine music_track_line(std::string_view f, const MusicTrackReading& r) {
    const std::string T = std::to_string(r.track);
    const std::string Q = quoted(r.name);
    const std::string L = music_track_label(r);
    const std::string P(obs_audio_props);
    if (f == "heard") {
        if (r.live) return {"ok", "Your stream hears your music (track " + T + ").", ""};
        return {"info", "Your music is on track " + T + ".", ""};
    }
    if (f == "music_on_protected") {
        const std::string fix = "Fix: turn off track " + T + " on " + Q + " in " + P + ".";
        if (r.on_vod)
            return {"bad", "Your music is on the VOD track (track " + T + "). Twitch will mute or flag your VODs.", fix};
        return {"bad", "Your music is on track " + T + ", which should stay music-free.", fix};
    }
    if (f == "clean") {
        if (r.on_vod) return {"ok", "Your VOD is music-free.", ""};
        return {"ok", "Track " + T + " is music-free.", ""};
    }
    if (f == "missing")
        return {"bad", "Your music isn't reaching " + L + ".", "Fix: turn on track " + T + " for " + Q + " in " + P + "."};
    if (f == "doubled") {
        const std::string head = "Another source also carries your music to " + L + " (often Desktop Audio).";
        // Doubled music is an error only on a protected track that isn't the live one. On the live
        // track it stays a warning, because music is allowed there and is merely carried twice.
        if (r.is_protected && !r.live)
            return {"bad", head,
                    "Fix: in " + P + ", turn off track " + T + " on that other source, and on " + Q +
                        " if it is ticked there."};
        return {"warn", head, "Fix: in " + P + ", turn off track " + T + " on that other source, or mute it."};
    }
    if (f == "muted")
        return {"warn", Q + " is muted or at zero in OBS, so nothing could be checked.",
                "Fix: unmute it in the OBS Audio Mixer and turn it up, then run the check again."};
    if (f == "monitor_only")
        return {"bad", Q + " is set to Monitor Only, so viewers never hear it.",
                "Fix: in " + P + ", set Audio Monitoring to \"Monitor and Output\"."};
    if (f == "monitoring_loop")
        return {"warn", "Your music comes back into " + L + " through Desktop Audio because OBS monitors it.",
                "Fix: set OBS > Settings > Audio > Monitoring Device to a different output, or turn off monitoring "
                "for " + Q + "."};
    if (f == "silent_capture")
        return {"warn", "We heard nothing from " + Q + " while your music was playing.",
                "Fix: check that " + Q + " captures your music app or device, then run the check again."};
    if (f == "fallback")
        return {"warn", "The check paused because your Gaming PC's audio capture changed.", "Run the check again."};
    if (f == "conflicting_layout")
        return {"bad",
                "Your stream and your VOD use the same track (track " + T + "), so the VOD can't stay music-free.",
                "Fix: in OBS > Settings > Output > Streaming, pick a different Twitch VOD Track."};
    if (f == "retry")
        return {"warn", "Not enough music to decide for " + L + ".",
                "Fix: play music when asked, pause it when asked, then run the check again."};
    if (f == "unverified") return {"info", "Track " + T + " wasn't measured in this build (Preview).", ""};
    // A finding word without a branch above ends here as an info line that quotes it, so a newer
    // Streaming PC doesn't make a track vanish from the report.
    return {"info", "Track " + T + ": this version doesn't know the result \"" + std::string(f) + "\" yet.",
            "Update Quorvane on your Gaming PC to read it."};
}

// Expects a report whose lines are still empty, as begin leaves it, because the merge and the
// fallback line both look at what is already there. The runner passes a copy and stores it
// afterwards.
void evaluate_music_result(const qv::JsonValue& music, MusicCheckReport& report) {
    std::string name = music.get("selection").get("selected_name").str();
    if (name.empty()) name = "your music source";
    const std::uint64_t vod = uint_of(music.get("profile").get("vod_track"));
    const qv::JsonValue& tracks = music.get("tracks");
    if (tracks.is_array()) {
        for (const qv::JsonValue& t : tracks.items) {
            MusicTrackReading r;
            r.track = static_cast<std::uint32_t>(uint_of(t.get("track")));
            r.live = t.get("live").truthy();
            r.is_protected = t.get("protected").truthy();
            // Without the test for 0, a protected track whose number reads as 0 would match a
            // profile that has no VOD track.
            r.on_vod = r.is_protected && vod != 0 && r.track == vod;
            r.pending = t.get("recording_pending_mask").truthy();
            r.name = name;
            CheckLine line = music_track_line(t.get("finding").str(), r);
            const std::string with_suffix = line.head + std::string(pending_suffix);
            CheckLine* found = nullptr;
            // A stored head may already carry the suffix, so both forms are compared. If tracks 1
            // and 2 are both muted and only track 2 is pending, track 1 stores the plain line and
            // track 2 adds the suffix to it. If both are pending, the second finds the suffixed
            // head and changes nothing, so the suffix appears once.
            for (CheckLine& l : report.lines)
                if (l.tone == line.tone && l.fix == line.fix && (l.head == line.head || l.head == with_suffix)) {
                    found = &l;
                    break;
                }
            if (found) {
                if (r.pending && found->head == line.head) found->head = with_suffix;
                continue;
            }
            if (r.pending) line.head = with_suffix;
            report.lines.push_back(std::move(line));
        }
    }
    // Has to run before the recording's lines are added, since any of those would make the list
    // non-empty and hide that no stream or VOD track was checked.
    if (report.lines.empty())
        report.lines.push_back(
            {"info", "No stream or VOD track could be checked.", "Check your OBS output settings, then try again."});
    recording_verdicts(music, name, report);
    report.outcome = "done";
}

// Without a recording mode there are no lines, and an unverified one gives a single info line.
// Otherwise the recording either shares the stream's sound and gets one line for that, or its
// tracks are judged one by one. Only this last path fills rec_choices.
void recording_verdicts(const qv::JsonValue& music, std::string_view source_name, MusicCheckReport& report) {
    const qv::JsonValue& profile = music.get("profile");
    const std::string rec = profile.get("rec").str();
    if (rec.empty()) return;
    if (rec == "unverified") {
        report.lines.push_back({"info", "Your recording settings couldn't be read, so your recording wasn't checked.", ""});
        return;
    }
    const std::uint64_t live = uint_of(profile.get("live_track"));
    std::vector<std::uint32_t> rec_tracks;
    const qv::JsonValue& list = profile.get("rec_tracks");
    if (list.is_array())
        for (const qv::JsonValue& v : list.items) {
            std::uint64_t n = 0;
            // The range keeps the later shift by n - 1 between 0 and 5, inside the six bits of the
            // marks.
            if (v.to_uint(n) && n >= 1 && n <= 6) rec_tracks.push_back(static_cast<std::uint32_t>(n));
        }
    bool stream_music = false;
    const qv::JsonValue& tracks = music.get("tracks");
    if (tracks.is_array())
        for (const qv::JsonValue& t : tracks.items)
            if (t.get("live").truthy()) {
                const std::string f = t.get("finding").str();
                // These three findings count as music on the stream. With others, such as retry,
                // the flag is false and the text doesn't claim that the recording has music.
                stream_music = f == "heard" || f == "doubled" || f == "conflicting_layout";
            }
    const std::string fix_f =
        "Fix (only if the recording should have no music): in OBS > Settings > Output, use Advanced mode and give "
        "the recording its own track.";
    // A single recording track equal to the live one is the same case as the mode that says so. It
    // returns with rec_choices empty, so the page offers no mark for a track that is also the
    // stream's.
    if (rec == "same_as_stream" || (rec_tracks.size() == 1 && rec_tracks[0] == live)) {
        if (stream_music)
            report.lines.push_back({"warn", "Your recording uses the same sound as your stream, so it has music.", fix_f});
        else
            report.lines.push_back({"info", "Your recording uses the same sound as your stream.", ""});
        return;
    }
    std::uint64_t music_mask = 0, clean_mask = 0;
    // Both masks have to be readable. With only one of them, a track absent from it could not be
    // told apart from a track that wasn't measured.
    const bool known = music.get("rec_music_mask").to_uint(music_mask) && music.get("rec_clean_mask").to_uint(clean_mask);
    const std::string Q = quoted(source_name);
    bool unchecked = false;
    for (std::uint32_t n : rec_tracks) {
        const std::string N = std::to_string(n);
        if (n == live) {
            if (stream_music)
                report.lines.push_back({"info", "Your recording's track " + N + " is your stream's sound, so it has music.", ""});
            // The stream's own track is skipped before rec_choices is filled, so it can't be
            // marked as music-free, and it gets no line when the stream isn't known to have music.
            continue;
        }
        report.rec_choices.push_back(static_cast<std::int32_t>(n));
        if (!known) {
            unchecked = true;
            continue;
        }
        // Track n is bit n - 1 in the marks and in both masks: track 3 tests the value 4.
        const std::uint64_t b = 1ull << (n - 1);
        const bool marked = (report.used_marks & b) != 0;
        // Music is tested first, so it wins if a track is set in both masks. The user's mark then
        // sets the tone: music on a marked track is an error, on an unmarked one a warning with a
        // conditional fix.
        if (music_mask & b) {
            const std::string c = "turn off track " + N + " on " + Q + " in OBS > Edit > Advanced Audio Properties.";
            if (marked)
                report.lines.push_back({"bad", "Your music is on recording track " + N + ", which should have no music.", "Fix: " + c});
            else
                report.lines.push_back(
                    {"warn", "Your music is on recording track " + N + ".", "Fix (only if that track should have no music): " + c});
        } else if (clean_mask & b) {
            if (marked)
                report.lines.push_back({"ok", "Recording track " + N + " is music-free.", ""});
            else
                report.lines.push_back({"ok", "No music heard on recording track " + N + ".", ""});
        } else {
            report.lines.push_back({"info", "Recording track " + N + " couldn't be checked.",
                                    "Talk or let game sound play when asked, then run the check again."});
        }
    }
    // One line stands for all the tracks skipped for lack of masks, so an older Streaming PC
    // doesn't produce the same advice for each track.
    if (unchecked)
        report.lines.push_back({"info", "Your recording's other tracks weren't checked.",
                                "Update Quorvane on your Streaming PC to check your recording's other tracks."});
}

}  // namespace qvchecks
