#pragma once
// Plugs the tray's route handlers and state-document blocks into the local
// API's slots (web/api_slots.h). Called once at start-up, before the server runs.
namespace qv {

void fill_tray_slots();

}  // namespace qv
