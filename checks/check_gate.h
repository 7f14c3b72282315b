#pragma once
// The gate card: whether Stream Test and Music check may start, each with a
// word and a note for the user, and the one track that carries music. Made
// afresh from the Sender's status and the tray's latest track snapshot.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/api_slots.h"

namespace qvchecks {

// Music check gate words by index (0 ready, 2 update_streaming,
// 3 waiting_streaming, 5 not_sending, 6 no_music_track, 7 two_music_tracks).
std::string musiccheck_gate_word(int index);
std::string musiccheck_gate_note(int index);
// The text a Music check start is refused with; "" lets it start.
std::string musiccheck_gate_error(std::string_view word, std::string_view note);
std::string stream_gate_note(std::string_view word);

// The track number of the only Music track; -1 for none, -2 for two or more.
int single_music_track(const std::vector<qvweb::StatusRoTrack>& tracks);

// ,"music_check":..,"music_note":..,"music_track":..
std::string card_json(int music_index, const std::vector<qvweb::StatusRoTrack>& tracks);

// The card fragment (",\"music_check\":...,\"stream_note\":\"...\"").
// sending: the Sender counts as sending; snapshot and now_ms: the tray's track
// snapshot and the monotonic clock it is aged with.
std::string streamtest_card(std::string_view status, bool sending, const qvweb::StatusRoRead& snapshot,
                            std::uint64_t now_ms);

}  // namespace qvchecks
