#pragma once
// The sound-channel roles (--audio-roles) against what the Streaming PC
// takes: separate sound devices go out as tracks only when it takes them all.
#include <string>

#include "sender/start/settings.h"

namespace qvsend {

// The tracks the Streaming PC is asked to take: the main track, the
// microphone's own track, one per application, one per sound channel other
// than Game, and the Music track. Generated tone tracks are not counted.
int planned_track_count(const SenderSettings& s);

// True when the Streaming PC must say how many tracks it takes before the
// tracks are opened: more than the main and the microphone's track.
bool track_count_needed(const SenderSettings& s);

// Capture-card mode sends the card's sound, never sound channels: the roles
// and the Game device go. When the Streaming PC takes one track per feed
// the microphone joins the main track and no Music track is made.
void plan_card_sound(SenderSettings& s, int per_feed);

// per_feed: the tracks per feed the Streaming PC takes (negative: it did not
// say; 0: no limit). With roles given and a count it cannot take, the role
// list is dropped; the roles stay in use only for a Game device. Returns the
// line to print, empty when nothing changed.
std::string drop_sound_channels(SenderSettings& s, int per_feed);

}  // namespace qvsend
