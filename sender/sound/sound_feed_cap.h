#pragma once
// Fitting the extra sound tracks to what the Streaming PC takes per feed.
#include <string>
#include <vector>

#include "sender/sound/sound_sets.h"

namespace qvsend {

// per_feed: the tracks the Streaming PC takes per feed (the main track and
// the microphone's own track count, generated tones do not); 0 or less
// leaves the list as it is. The Music track goes first, then application
// tracks from the end. Returns the lines to print.
std::vector<std::string> apply_feed_cap(std::vector<ExtraTrack>& extra_tracks, int per_feed, bool mic_track = false);

}  // namespace qvsend
