#pragma once
// The end of the user's session as a process sees it here: SIGTERM or SIGINT.
// (A tray on Windows gets WM_ENDSESSION and is then ended by the system.)
#include <functional>

namespace qvplat {

// Blocks SIGTERM and SIGINT for the calling thread and every thread it starts
// later, and waits for them on a thread of its own; on the first one it runs
// on_end and then ends the process with exit code 0 (no static destructors).
// Call it before any other thread is started. False when the thread could not
// be made (the signals are then unblocked again).
bool watch_session_end(std::function<void()> on_end);

}  // namespace qvplat
