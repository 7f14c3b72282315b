#pragma once
// The main loop's message pump: the sender's own windows draw from their own
// threads, so nothing here needs dispatching; what matters is a WM_QUIT.
namespace qvsend {

// Takes every message waiting for the calling thread; true when a WM_QUIT
// was among them.
bool pump_window_messages();

}  // namespace qvsend
