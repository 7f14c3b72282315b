#pragma once
// Plugs the tray window's values into the local API's slots: the tray
// notice and the Sender's read-only status snapshot.
namespace qv {

void fill_tray_ui_slots();

}  // namespace qv
