/*
 * Keeps the single SenderControl of the process and turns the end of the child into a flag.
 * reap_sender polls the child, and on its end raises the flag matching the exit code.
 */
#include "tray/supervise/sender_control.h"

#include <mutex>

namespace qv {

void ExitFlags::clear() {
    missing_parts.store(false);
    no_encoder.store(false);
    no_lease.store(false);
    stop_before_send.store(false);
    no_window_capture.store(false);
}

void ExitFlags::raise_for(std::uint32_t code) {
    switch (code) {
    case sender_exit_missing_parts: missing_parts.store(true); break;
    case sender_exit_no_encoder: no_encoder.store(true); break;
    case sender_exit_no_lease: no_lease.store(true); break;
    case sender_exit_no_window_capture: no_window_capture.store(true); break;
    case sender_exit_stop_before_sending: stop_before_send.store(true); break;
    default: break;
    }
}

SenderControl& sender_control() {
    static SenderControl control;
    return control;
}

bool reap_sender() {
    SenderControl& c = sender_control();
    std::lock_guard guard(c.child_lock);
    if (!c.child) return false;
    // wait(0) only polls. The exit code must be read before reset drops the handle, and the reset
    // makes each child count once.
    if (!c.child->wait(0)) return true;
    c.exit.raise_for(c.child->exit_code());
    c.child.reset();
    return false;
}

}  // namespace qv
