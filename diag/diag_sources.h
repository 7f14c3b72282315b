#pragma once
// What the diagnostics take from the tray (the sender's state, the sound
// choice, start with Windows, the state document). The tray fills these once
// at start-up; an unfilled one gives the value a missing source would.
#include <functional>
#include <string>

#include "diag/report_entries.h"

namespace qvdiag {

struct DiagSources {
    std::function<SoundChoice()> send_sound;     // unset: game only
    std::function<std::string()> sender_status;  // the status file's text with its lease; unset: "null"
    std::function<bool()> sender_sending;        // unset: no
    std::function<bool()> autostart_on;          // unset: off
    std::function<std::string()> state_json;     // the reply to GET /api/state; unset: "{}"
};

DiagSources& diag_sources();

// Each source, or its fallback.
SoundChoice source_send_sound();
std::string source_sender_status();
bool source_sender_sending();
bool source_autostart_on();
std::string source_state_json();

}  // namespace qvdiag
