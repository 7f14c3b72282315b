#pragma once
// The one-shot tools of the sender's command line: each answers on standard
// output and its result is the process exit code.
#include "sender/start/settings.h"

namespace qvsend {

// --list-personal-devices: {"cameras":[...],"mics":[...]} on standard output;
// 1 when the device list cannot start.
int run_device_list_tool();

// --app-volume, --list-audio, --local-levels, --list-apps: refused (2) while
// an anti-cheat service runs; otherwise the sound engine's tool, whose result
// (0, 3 devices not listed, 4 no session) is the exit code.
int run_audio_tool(const SenderSettings& s);

}  // namespace qvsend
