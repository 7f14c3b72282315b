#pragma once
// The "exclude" member of the state document: whether the chosen program is
// really kept off the stream (or on its own Music track), and the Music
// track's evidence summary.
#include <cstdint>
#include <string>
#include <string_view>

#include "tray/prefs/setup_prefs.h"

namespace qv {

// `sending`: the status is fresh and says it is sending; `locked`: process
// inspection is refused. Takes keep_off_watch_lock() and, inside it, the sighting lock.
std::string exclude_state_json(const SetupPrefs& prefs, std::string_view status, bool sending, bool locked,
                               bool fresh, std::uint64_t now);

// ,"music_check":{...}; the caller holds keep_off_watch_lock().
std::string music_check_json(const SetupPrefs& prefs, std::string_view status, bool sending_fresh, bool acked,
                             std::string_view state, std::uint64_t now);

}  // namespace qv
