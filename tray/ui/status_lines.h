#pragma once
// The status lines: the Sender's status document read once a second into the
// tray's status snapshot, with the tray's own cautious texts when the
// document is missing or out of date; the camera values the camera handshake
// needs; and the Sender's read-only status snapshot ("_status_ro").
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tray/ui/tray_status.h"
#include "web/api_slots.h"

namespace qv {
using qvweb::StatusRoRead;
}

namespace qv {

// The document as the lines read it: at most 4095 bytes; when the write time
// is known and the text ends with "}\n", ,"_lease":<time> goes before that.
std::string lines_status_with_lease(std::string text, std::int64_t write_time);

// The lines and flags from a status text and whether it is current.
// lock_state is the Sender's lock probe (0 free, 1 held, -1 can't tell).
TrayStatus tray_lines_from(std::string_view text, bool current, int lock_state);

// Camera acknowledgement values of a current document (all empty or 0 when
// the camera's record and operation numbers are not both 1 to 4294967295).
struct CameraAckValues {
    std::string inst;
    std::string action;
    std::uint64_t rec = 0;
    std::uint64_t op = 0;
    bool operator==(const CameraAckValues&) const = default;
};
CameraAckValues camera_ack_values(std::string_view text, bool current);

// "_status_ro": 1 to 192 characters "mode,index,role,rate,channels,..."; the
// empty snapshot (mode 0, no tracks) for anything malformed.
StatusRoRead parse_status_ro(std::string_view text);
// The snapshot and its state (0 unknown, 1 idle, 2 connecting, 3 sending)
// from a status text.
StatusRoRead status_ro_from(std::string_view text, bool stale, bool sending);
// The snapshot last taken by load_tray_lines (taken_ms: monotonic ms).
StatusRoRead status_ro_snapshot();

// What load_tray_lines needs from the rest of the tray. Unset members do
// nothing (the camera handshake arrives with the camera session).
struct StatusLinesHooks {
    std::function<void(const CameraAckValues&)> camera_ack;   // handed over each call
    std::function<void()> camera_epoch_bump;                  // a note that ends a camera press
};
void set_status_lines_hooks(StatusLinesHooks hooks);

// Reads "sender-status.json" and publishes the status, the camera values and
// the snapshot. Window thread (or the main thread for --render).
void load_tray_lines();

// The camera-note rule: whether a note change ends the camera press. The
// previous note is kept by the caller.
bool camera_note_bumps(std::string_view previous, std::string_view note);

}  // namespace qv
