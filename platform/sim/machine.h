#pragma once
// The simulated machine as plain C++ records, and its JSON form (machine.json
// and the state files). Tests build a Machine, write it with write_machine or
// TempMachine (control.h), and change it while the system runs.
//
// Handles and process ids of fixture entries are chosen by the fixture; keep
// process ids above 4194304 so they never meet a real one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/desktop.h"
#include "platform/system/registry.h"
#include "platform/system/services.h"
#include "platform/sim/store.h"

namespace qvplat::sim {

// Desktop rectangles are the ones the window queries report.
using Rect = qvplat::ScreenRect;

// Picture content, a pure function of (seed, time).
// kind: "bars" (moving colour bars), "counter" (bars with the frame number as
// black/white blocks along the top, see content.h), "solid" (colour),
// "noise", "black", and the sender's own test windows: "test_window" (a
// tint stepping every 16 ms with a moving white bar), "av_flash" (white
// for 0.1 s every 241/240 s) and "sync_flash" (white for 0.1 s three times
// in every 3.7625 s), see content.cpp.
struct Content {
    std::string kind = "bars";
    std::uint32_t seed = 0;
    double fps = 60.0;
    std::uint32_t colour = 0x808080;  // 0xRRGGBB, for "solid"
    bool operator==(const Content&) const = default;
};

// Sound content, a pure function of (seed, sample time) at 48000 Hz.
// kind: "silence", "sine" (hz, dbfs), "square", "noise" (dbfs), "music"
// (a seeded sequence of chords), "beeps" (a 1 kHz, 100 ms beep each second),
// "av_beeps" (a 1 kHz, 50 ms beep every 241/240 s, with "av_flash"),
// "sync_beeps" (a 1 kHz, 60 ms beep at each flash of "sync_flash").
struct Sound {
    std::string kind = "silence";
    double hz = 440.0;
    double dbfs = -12.0;
    std::uint32_t seed = 0;
    bool operator==(const Sound&) const = default;
};

struct Output {
    std::string device;             // "\\.\DISPLAY1"
    Rect rect;                      // desktop coordinates
    bool attached = true;
    std::uint32_t refresh_num = 60;
    std::uint32_t refresh_den = 1;
    bool protected_content = false;
    Content content;                // the wallpaper
    bool operator==(const Output&) const = default;
};

struct Adapter {
    std::string name;
    std::uint32_t vendor = 0;       // PCI vendor id (0x10DE, 0x1002, 0x8086, ...)
    std::uint64_t luid = 0;
    std::string driver;             // the user-mode driver version the adapter reports; "" = none
    std::vector<Output> outputs;
    bool desc_fails = false;        // its description cannot be read
    bool operator==(const Adapter&) const = default;
};

// A network adapter as the adapter list reports it.
struct NetAdapter {
    std::uint32_t if_type = 6;      // 6 Ethernet, 71 Wi-Fi, 131 tunnel, 24 loopback, ...
    bool up = true;
    std::uint64_t tx_bps = 0;
    std::uint64_t rx_bps = 0;
    std::uint64_t luid = 0;
    std::optional<std::int32_t> rssi;  // Wi-Fi signal in dBm, when the WLAN service gives one
    bool operator==(const NetAdapter&) const = default;
};

// Hardware facts for the system information.
struct Hardware {
    std::uint64_t ram_bytes = 17179869184ULL;
    bool dxgi_fails = false;        // no graphics factory can be made
    bool wlan_running = true;       // the WLAN service answers
    std::vector<NetAdapter> nics;
};

struct Window {
    std::uint64_t hwnd = 0;
    std::uint32_t pid = 0;
    std::string title;              // UTF-8
    std::string cls;                // window class, UTF-8
    Rect rect;
    bool visible = true;
    std::uint64_t owner = 0;
    bool tool_window = false;
    bool minimised = false;
    std::uint32_t affinity = 0;     // display affinity; not 0 hides the content from capture
    bool hides_pointer = false;     // its window class hides the mouse pointer over it
    Content content;
    bool operator==(const Window&) const = default;
};

struct Process {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::string path;               // full image path ("C:\Games\Demo\Demo.exe")
    std::string exe;                // image file name; empty: the last element of path
    std::uint32_t session = 1;
    bool open_denied = false;       // opening it for a path query fails with access denied
    std::string image_name() const;
    bool operator==(const Process&) const = default;
};

using qvplat::ServiceState;
const char* service_state_name(ServiceState s);             // "stopped", "start_pending", ...
std::optional<ServiceState> service_state_from_name(std::string_view s);

struct Service {
    std::string name;
    ServiceState state = ServiceState::stopped;
    bool open_denied = false;       // opening the service fails with access denied
    bool query_fails = false;       // the status query fails
    bool operator==(const Service&) const = default;
};

struct Endpoint {
    std::string id;                 // "{0.0.1.00000000}.{guid}"
    std::string name;               // friendly name; empty: none given
    std::string container;          // "{guid}"; empty: cannot be read
    std::string state = "active";   // "active", "disabled", "not_present", "unplugged"
    bool is_default = false;
    Sound sound;                    // what it plays (render) or hears (capture)
    bool operator==(const Endpoint&) const = default;
};

struct AudioSession {
    std::uint32_t pid = 0;
    std::string endpoint;           // render endpoint id
    double volume = 1.0;
    bool muted = false;
    Sound sound;
    bool operator==(const AudioSession&) const = default;
};

struct Camera {
    std::optional<std::string> name;  // none: the platform gives no friendly name
    std::optional<std::string> link;  // symbolic link; none: missing
    std::string container;            // "{guid}"; empty: cannot be read
    Content content;
    bool operator==(const Camera&) const = default;
};

// Where a host name of the hosted services reaches on this machine: HTTPS
// calls to host:443 go to 127.0.0.1:port (a local stand-in), nowhere else.
struct HostPort {
    std::string host;
    std::uint32_t port = 0;
    bool operator==(const HostPort&) const = default;
};

struct RegistryEntry {
    std::string key;                // "HKCU\Software\Quorvane"
    std::string name;               // value name ("" = default value)
    RegValue value;
    bool operator==(const RegistryEntry&) const = default;
};

struct Machine {
    std::string computer_name = "GAMINGPC";
    std::string user = "player";
    std::uint32_t ansi_code_page = 1252;  // what GetACP reports
    std::uint32_t os_major = 10;
    std::uint32_t os_minor = 0;
    std::uint32_t os_build = 22631;
    std::uint32_t console_session = 1;
    std::uint32_t seed = 1;
    std::vector<Adapter> adapters;
    std::vector<Window> windows;    // z-order, top first
    std::uint64_t foreground = 0;   // 0: none
    std::vector<Process> processes;
    bool service_manager_available = true;
    std::vector<Service> services;
    std::vector<RegistryEntry> registry;
    std::vector<Endpoint> render;
    std::vector<Endpoint> capture;
    std::vector<AudioSession> sessions;
    std::vector<Camera> cameras;
    bool mf_fails = false;          // the capture-device enumeration fails
    std::string https_ca_file;      // the only trusted roots for HTTPS; "" = the system's
    std::vector<HostPort> https_hosts;
    // Code signatures: the root store (PEM certificates) and the revocation
    // lists (PEM CRLs) installer signatures are checked against.
    std::string trust_roots_file;
    std::string trust_crl_file;
    // The job object the programs of this machine run in.
    bool in_job = false;
    bool job_breakaway_allowed = true;
    Hardware hardware;

    const Window* window(std::uint64_t hwnd) const;
    const Process* process(std::uint32_t pid) const;
    const Service* service(std::string_view name) const;  // ASCII case ignored
};

// A machine with one adapter and one 1920x1080 monitor and nothing else.
Machine basic_machine();

Json to_json(const Machine& m);
// A sound in machine-file form.
Json sound_json(const Sound& s);
// Missing members take their defaults; malformed entries are skipped.
Machine machine_from_json(const Json& doc);

// Registry values in machine-file form ({"dword":1}, {"sz":"..."},
// {"type":N,"hex":"..."}, ...).
Json encode_reg_value(const RegValue& v);
bool decode_reg_value(const Json& j, RegValue& out);

// The current machine as this process sees it (seed plus run-time state),
// shared and re-read only when a file changed. Files that do not parse or do
// not pass validate_machine (platform/sim/validate.h) are refused: a process
// that already has a machine keeps it and says so once on standard error; one
// that has none says why and ends with machine_refused_exit_code.
std::shared_ptr<const Machine> machine();
inline constexpr int machine_refused_exit_code = 3;

}  // namespace qvplat::sim
