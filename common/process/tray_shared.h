#pragma once
// The tray's shared sender-control state that other subsystems read: its
// main lock and the cloud link the user selected. The tray owns and changes
// them; readers take the lock for the length of their read.
#include <mutex>
#include <string>

namespace qv {

// The tray's main lock: guards the tray's shared sender-control state and the
// setup preferences (and the selected cloud pair id below).
std::mutex& tray_main_lock();

// The id of the selected cloud link; empty when none is selected. Read and
// changed only under tray_main_lock().
const std::string& selected_cloud_pair_id();
void select_cloud_pair(std::string id);

// Whether a cloud link may be selected, without the lock: false means none
// was at the moment of the call (it is changed with the id, under the lock),
// so a reader that sees false needs no lock to know the id is empty.
bool cloud_pair_maybe_selected();

}  // namespace qv
