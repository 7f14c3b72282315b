#pragma once
// The sound check in the tray process: its one manager over the tray's state,
// the pairing file and the tray's own Start and Stop, and its route.
#include <filesystem>

#include "checks/soundcheck_tray.h"
#include "web/api_slots.h"

namespace qvsoundplay {

// Built on first use and never freed: detached threads may outlive the exit's
// static destruction. The tray's exit calls shutdown.
Tray& soundcheck_tray();
// What the tray knows of the Sender; the caller holds the tray main lock.
SoundcheckSnapshot soundcheck_snapshot();
// The full path of "soundcheck-paused.txt".
std::filesystem::path soundcheck_paused_path();
// /api/edit/soundcheck/<op> (the request's path is the op).
qvweb::ApiReply soundcheck_route(const qvweb::ApiRequest& r);
// Puts the sound check into the web API's slots and the tray's check hooks.
void fill_soundcheck_slots();

}  // namespace qvsoundplay
