/*
 * Builds the JSON fragment that tells the web application whether two checks may start, and why
 * not. streamtest_card first sorts the Streaming PC by the status text, then ages the track
 * snapshot, and counts Music tracks once both pass. The outcome is an index from which the word
 * and note are looked up, so the two stay in step. Nothing is kept between calls: the same
 * arguments give the same text.
 */
#include "checks/check_gate.h"

#include <algorithm>

#include "common/json/json_fields.h"
#include "common/json/json_quote.h"

namespace qvchecks {

namespace {

constexpr int role_music = 4;
constexpr int snapshot_sending = 3;
constexpr std::uint64_t snapshot_max_age_ms = 2000;
constexpr std::size_t snapshot_max_tracks = 8;

enum class Receiver { silent, too_old, current };

// The Sender copies "rx_checks" from the Streaming PC's answers while they are
// recent: absent when it did not answer lately, 0 when it is too old for the checks.
Receiver receiver_state(std::string_view status, bool sending) {
    // With sending false the status text is not read, so the card says waiting_streaming whatever
    // it holds.
    if (!sending) return Receiver::silent;
    const std::int64_t v = qv::json_field_int(status, "rx_checks");
    if (v < 0) return Receiver::silent;
    return v == 0 ? Receiver::too_old : Receiver::current;
}

}  // namespace

// Indexes 1 and 4 have no word and fall to the empty string, as they do in musiccheck_gate_note.
std::string musiccheck_gate_word(int index) {
    switch (index) {
    case 0: return "ready";
    case 2: return "update_streaming";
    case 3: return "waiting_streaming";
    case 5: return "not_sending";
    case 6: return "no_music_track";
    case 7: return "two_music_tracks";
    default: return "";
    }
}

std::string musiccheck_gate_note(int index) {
    switch (index) {
    case 2: return "Update your Streaming PC to run Music check (Preview).";
    case 3: return "Connect your Streaming PC to run Music check (Preview).";
    case 5: return "Start sending from your Gaming PC to run Music check (Preview).";
    case 6: return "Pick your music app, then choose Music on its own track.";
    case 7: return "Two tracks are marked Music. Keep one Music track to run Music check (Preview).";
    default: return "";
    }
}

// The word is tested before the note: the two track words give no refusal here even though they
// have a note, and update_streaming gets its own sentence.
std::string musiccheck_gate_error(std::string_view word, std::string_view note) {
    if (word == "ready" || word == "no_music_track" || word == "two_music_tracks") return "";
    if (word == "update_streaming") return "Update Quorvane on your Streaming PC to run Music check (Preview).";
    if (!note.empty()) return std::string(note);
    return "Music check (Preview) can't run yet.";
}

std::string stream_gate_note(std::string_view word) {
    if (word == "update_streaming") return "Update Quorvane on your Streaming PC to run Stream Test.";
    if (word == "waiting_streaming") return "Connect your Streaming PC to run Stream Test.";
    if (word == "not_sending") return "Start sending from your Gaming PC to run Stream Test.";
    return "";
}

// Returns the entry's own track_index, not its position in the vector. Roles 4, 1, 4 give -2 at
// the third entry. Entries past the eighth are ignored, the same cut streamtest_card makes.
int single_music_track(const std::vector<qvweb::StatusRoTrack>& tracks) {
    int found = -1;
    for (std::size_t i = 0; i < tracks.size() && i < snapshot_max_tracks; ++i) {
        if (tracks[i].role != role_music) continue;
        if (found != -1) return -2;
        found = tracks[i].track_index;
    }
    return found;
}

// The leading comma means the fragment must follow an existing member of an object. A track number
// goes out for index 0 alone; other indexes send -1, so the -2 of single_music_track does not
// reach the page.
std::string card_json(int music_index, const std::vector<qvweb::StatusRoTrack>& tracks) {
    return ",\"music_check\":\"" + musiccheck_gate_word(music_index) + "\",\"music_note\":\"" +
           qv::json_escape_min(musiccheck_gate_note(music_index)) + "\",\"music_track\":" +
           std::to_string(music_index == 0 ? single_music_track(tracks) : -1);
}

std::string streamtest_card(std::string_view status, bool sending, const qvweb::StatusRoRead& snapshot,
                            std::uint64_t now_ms) {
    const Receiver rx = receiver_state(status, sending);
    // A snapshot taken at 5000 still counts at 7000 and no longer at 7001. A taken_ms of 0, or one
    // later than now_ms, is not current.
    const bool current = sending && snapshot.taken_ms != 0 && now_ms >= snapshot.taken_ms &&
                         now_ms - snapshot.taken_ms <= snapshot_max_age_ms && snapshot.state == snapshot_sending;
    std::vector<qvweb::StatusRoTrack> tracks;
    if (current)
        tracks.assign(snapshot.tracks.begin(),
                      snapshot.tracks.begin() + static_cast<std::ptrdiff_t>(std::min(snapshot.tracks.size(), snapshot_max_tracks)));

    // Tested in the same order as the music index below, so both gates name the same obstacle
    // until the tracks are looked at.
    const std::string stream_word = rx == Receiver::too_old ? "update_streaming"
                                    : rx == Receiver::silent ? "waiting_streaming"
                                    : current                ? "ready"
                                                             : "not_sending";
    int music = 0;
    if (rx == Receiver::too_old)
        music = 2;
    else if (rx == Receiver::silent)
        music = 3;
    else if (!current)
        music = 5;
    else {
        // Counting stops at two, so n ends as 0, 1 or 2, and index 7 covers two or more.
        int n = 0;
        for (const qvweb::StatusRoTrack& t : tracks)
            if (t.role == role_music && ++n == 2) break;
        music = n == 0 ? 6 : n == 1 ? 0 : 7;
    }
    return card_json(music, tracks) + ",\"stream_gate\":\"" + stream_word + "\",\"stream_note\":\"" +
           stream_gate_note(stream_word) + "\"";
}

}  // namespace qvchecks
