#pragma once
// What the tray's Quit does about its Sender.

namespace qv {

// Tells the Sender to stop and waits up to about 5 s for this tray's spawn to
// end. The stop event is set again on every wait round: a Sender spawned a
// moment before the Quit makes its event only once its start-up is under
// way. The spawn's instance also goes to the stop-request file, which a
// Sender slower than the whole wait still reads at its start-up check.
void stop_sender_at_quit();

}  // namespace qv
