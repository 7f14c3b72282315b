/*
 * Holds one table of callbacks, built on first use. Each accessor tests its callback first,
 * because calling an empty std::function throws. Nothing locks the table, so it must be filled
 * before other threads read it.
 */
#include "diag/diag_sources.h"

namespace qvdiag {

DiagSources& diag_sources() {
    static DiagSources s;
    return s;
}

SoundChoice source_send_sound() { return diag_sources().send_sound ? diag_sources().send_sound() : SoundChoice{}; }
std::string source_sender_status() {
    return diag_sources().sender_status ? diag_sources().sender_status() : std::string("null");
}
bool source_sender_sending() { return diag_sources().sender_sending && diag_sources().sender_sending(); }
bool source_autostart_on() { return diag_sources().autostart_on && diag_sources().autostart_on(); }
std::string source_state_json() { return diag_sources().state_json ? diag_sources().state_json() : std::string("{}"); }

}  // namespace qvdiag
