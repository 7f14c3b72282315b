#pragma once
// The sender's exit codes. The tray decides from them whether to restart it.
namespace qvsend {

enum ExitCode : int {
    exit_ok = 0,             // ended normally, pairing done, a tool done
    exit_no_devices = 1,     // the capture-device list could not start
    exit_refused = 2,        // command line refused, usage, anti-cheat refusal
    exit_no_ffmpeg = 3,      // FFmpeg or the device missing; audio tool cannot list devices
    exit_not_found = 4,      // remote invite, already paired, target not found, no session
    exit_setup = 5,          // encoder set-up failed, calibration not saved
    exit_encoder = 6,        // no encoder, output or dial failed
    exit_pairing = 7,        // pairing failed, not paired, invite-made pairing, plan changed
    exit_other_sender = 8,   // another sender runs
    exit_watchdog = 9,       // the watchdog ended the process
    exit_exception = 10,     // an exception escaped, window capture failed
    exit_no_lease = 11,      // sender.lock not obtained
    exit_stop_early = 12,    // a stop before sending began, or during the dial
    exit_old_windows = 13,   // window capture needs a newer system
};

}  // namespace qvsend
