/*
 * Supplies a built-in machine document as parsed JSON, in the key layout that machine_from_json
 * reads. Keys it leaves out, such as "hardware" or a window's "content", take the defaults of that
 * function.
 */
#include "platform/sim/store.h"

namespace qvplat::sim {

// A plain one-monitor PC: the shell, a speaker and a microphone, no camera,
// no game and no anti-cheat service.
const Json& default_machine() {
    // Parsed once, on the first call, which C++ makes safe between threads. The text is a raw
    // string, so the backslashes are JSON escapes: "\\\\.\\DISPLAY1" yields \\.\DISPLAY1. A syntax
    // error would show up as an exception on that first call, not when building. Ids must agree by
    // hand: foreground 65546 is the second window, and both windows name pid 5000100.
    static const Json doc = Json::parse(R"json({
  "computer_name": "GAMINGPC",
  "user": "player",
  "os": {"major": 10, "minor": 0, "build": 22631},
  "console_session": 1,
  "seed": 1,
  "adapters": [
    {"name": "Simulated Graphics", "vendor": 4318, "luid": 1, "driver": "31.0.15.5222",
     "outputs": [
       {"device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080], "attached": true,
        "refresh": [60, 1], "content": {"kind": "bars", "seed": 1}}
     ]}
  ],
  "processes": [
    {"pid": 5000004, "parent": 0, "path": "", "exe": "System", "open_denied": true},
    {"pid": 5000100, "parent": 5000004, "path": "C:\\Windows\\explorer.exe"}
  ],
  "windows": [
    {"hwnd": 65544, "pid": 5000100, "title": "", "class": "Shell_TrayWnd",
     "rect": [0, 1040, 1920, 1080], "visible": true, "tool_window": true},
    {"hwnd": 65546, "pid": 5000100, "title": "Program Manager", "class": "Progman",
     "rect": [0, 0, 1920, 1080], "visible": true}
  ],
  "foreground": 65546,
  "services": {"manager": "ok", "list": []},
  "registry": {},
  "audio": {
    "render": [
      {"id": "{0.0.0.00000000}.{5c0f0d1e-2b3a-4c5d-8e9f-0a1b2c3d4e5f}", "name": "Speakers (Simulated Audio)",
       "container": "{8b1f3c2d-4e5a-4b6c-9d7e-1f2a3b4c5d6e}", "state": "active", "default": true,
       "sound": {"kind": "silence"}}
    ],
    "capture": [
      {"id": "{0.0.1.00000000}.{6d1e2f3a-4b5c-4d6e-8f70-1a2b3c4d5e6f}", "name": "Microphone (Simulated Audio)",
       "container": "{8b1f3c2d-4e5a-4b6c-9d7e-1f2a3b4c5d6e}", "state": "active", "default": true,
       "sound": {"kind": "sine", "hz": 220, "dbfs": -24}}
    ],
    "sessions": []
  },
  "cameras": []
})json");
    // The reference stays valid until the program ends; a caller that wants changes must copy the
    // document.
    return doc;
}

}  // namespace qvplat::sim
