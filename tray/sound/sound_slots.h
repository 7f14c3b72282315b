#pragma once
// Plugs the tray's sound routes and state blocks into the web slots, fills
// the sound parts of the sender command line, and starts the tray's sound
// services (the default-device watch and the keep-off monitor).
namespace qv {

struct SenderLineState;

void fill_sound_slots();
void fill_sound_line_state(SenderLineState& state);
// The default-playback-device watch; registered once per process.
void register_endpoint_watch();
// The keep-off monitor, started with the web server.
void start_sound_monitor();

}  // namespace qv
