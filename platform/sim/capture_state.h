#pragma once
// What the capture stand-ins need of the simulated machine beyond windows and
// monitors: the mouse pointer, and capture faults a test switches on while a
// capture runs. Both live in the machine document ("pointer", "capture"), so
// every process of the machine sees a change at its next frame.
//
//   "pointer": {"x": 10, "y": 20, "visible": true,
//               "shape": {"type": 2, "width": 32, "height": 32, "pitch": 128,
//                         "hot": [0, 0], "hex": "..."}}
//   "capture": {"class_not_registered": false, "item_error": 0,
//               "no_session2": false, "no_session3": false,
//               "monitor_unsupported": false, "stalled": false,
//               "still_windows": [hwnd, ...],
//               "dup_refuse": 0, "dup_refuse_code": 2289696772,
//               "access_lost": 0, "acquire_error": 0}
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sim/machine.h"

namespace qvplat::sim {

// A pointer shape as desktop duplication hands it out: type 1 monochrome
// (AND rows then XOR rows, one bit per pixel), 2 colour (B, G, R, A),
// 4 masked colour (B, G, R, mask).
struct PointerShape {
    std::uint32_t type = 2;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const PointerShape&) const = default;
};

struct Pointer {
    std::int32_t x = 0;  // the shape's top-left corner, desktop pixels
    std::int32_t y = 0;
    bool visible = true;
    PointerShape shape;
    bool operator==(const Pointer&) const = default;
};

// The standard arrow: a 16 x 16 colour shape, white with a black outline.
// A machine that names no pointer has this one, visible, in the middle of
// its first monitor.
PointerShape arrow_shape();
// A text beam: a 16 x 16 monochrome shape (16 AND rows, then 16 XOR rows)
// that inverts what is under its stem.
PointerShape ibeam_shape();
// A 16 x 16 masked-colour shape: a black square whose inside inverts.
PointerShape masked_shape();

struct CaptureFaults {
    bool class_not_registered = false;  // window-capture items: class not registered
    std::uint32_t item_error = 0;       // window-capture items fail with this code (0: none)
    bool no_session2 = false;           // sessions offer no pointer switch
    bool no_session3 = false;           // sessions offer no border switch (Windows 10)
    bool monitor_unsupported = false;   // monitor capture is not supported
    bool stalled = false;               // window-capture producers deliver nothing
    std::vector<std::uint64_t> still_windows;  // windows that stop presenting
    std::uint32_t dup_refuse = 0;       // the next N duplications fail ...
    std::uint32_t dup_refuse_code = 0x887A0004u;  // ... with this code (DXGI_ERROR_UNSUPPORTED)
    std::uint32_t access_lost = 0;      // the next N acquisitions answer access lost
    std::uint32_t acquire_error = 0;    // every acquisition fails with this code (0: none)
    bool operator==(const CaptureFaults&) const = default;
};

Pointer pointer_state();
// The pointer as the screen shows it: hidden while its hot spot is over a
// window whose class hides it, the topmost shown window there deciding.
Pointer pointer_on_screen(const Machine& m);
CaptureFaults capture_faults();

Err set_pointer(const Pointer& p);
Err set_capture_faults(const CaptureFaults& f);
// Takes one of the counted faults, across processes, under the machine's lock:
// true (and the code) when one was left.
bool take_dup_refusal(std::uint32_t& code);
bool take_access_lost();

// The adapters and their outputs (monitors), as a whole.
Err set_adapters(const std::vector<Adapter>& adapters);
// Window changes a capture notices: size and place, minimised, display affinity.
Err move_window(std::uint64_t hwnd, const Rect& rect);
Err set_window_minimised(std::uint64_t hwnd, bool minimised);
Err set_window_affinity(std::uint64_t hwnd, std::uint32_t affinity);
Err set_os_build(std::uint32_t build);

}  // namespace qvplat::sim

namespace qvplat::sim {

// The quorvane-sim commands for the desktop's capture side (usage text and
// runner); the runner answers none for a command it does not know.
extern const char* const capture_commands_usage;
std::optional<int> run_capture_command(const std::vector<std::string>& args);

}  // namespace qvplat::sim
