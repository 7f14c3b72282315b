// The members of the machine file, area by area, and the check of each.
// Adding a member: put a line in its area's table (or in the table of the
// record it belongs to: an output, a window, an endpoint, ...). A new area is
// one more entry in machine_areas(); give it a state section in store.cpp too
// when processes change it at run time.
#include "platform/sim/validate.h"

namespace qvplat::sim {
namespace {

using namespace check;

// A Check is a callable that takes a JSON value and returns a string, where an empty one means
// accepted. The functions below build such callables and nest them, so this one serves outputs,
// windows and cameras alike, and a kind added here becomes valid in all three.
Check content() {
    return object({
        {"kind", one_of({"bars", "counter", "solid", "noise", "black", "test_window", "av_flash", "sync_flash"})},
        {"seed", u32()},
        {"fps", number_above(0, 1000)},
        {"colour", colour()},
    });
}

// Used for endpoints and audio sessions, under both "sound" and "signal". It accepts more than the
// Sound record holds: "speech", "wav" and "path" have no counterpart there. The limit for hz is
// half of the 48000 Hz sample rate, the highest tone such a stream can carry, and 0 dBFS is full
// scale.
Check sound() {
    return object({
        {"kind", one_of({"silence", "sine", "square", "noise", "music", "beeps", "av_beeps", "sync_beeps", "speech", "wav"})},
        {"hz", number_above(0, 24000)},
        {"dbfs", number_in(-200, 0)},
        {"seed", u32()},
        {"path", text()},  // the WAV file of kind "wav"
    });
}

// Process ids are 32-bit; 0 is never a running process.
Check pid() { return u32(); }

// --- desktop -----------------------------------------------------------------

std::vector<Member> output_members() {
    // The keys are those of the file, not the C++ field names: "refresh" stands for refresh_num
    // and refresh_den together, and "protected" for protected_content.
    return {
        {"device", text()},
        {"rect", rect()},
        {"attached", flag()},
        {"refresh", refresh()},
        {"protected", flag()},
        {"content", content()},
    };
}

std::vector<Member> adapter_members() {
    return {
        {"name", text()},
        {"vendor", u32()},
        {"luid", u64()},
        {"driver", text()},
        {"outputs", list_of(object(output_members()))},
        {"desc_fails", flag()},
    };
}

// The handle must not be 0 because 0 means "none" where a handle is referred to. That is why
// "owner" here and "foreground" in desktop() use plain u64() and accept 0.
std::vector<Member> window_members() {
    return {
        {"hwnd", nonzero(u64())},
        {"pid", pid()},
        {"title", text()},
        {"class", text()},
        {"rect", rect()},
        {"visible", flag()},
        {"owner", u64()},
        {"tool_window", flag()},
        {"minimised", flag()},
        {"affinity", u32()},
        {"hides_pointer", flag()},
        {"content", content()},
    };
}

// "foreground" is checked as a number by itself, without looking at the window list. The order of
// "windows" carries meaning, since it is the z-order with the top window first.
Area desktop() {
    return {"desktop",
            {
                {"adapters", list_of(object(adapter_members()))},
                {"windows", list_of(object(window_members()))},
                {"foreground", u64()},
            }};
}

// --- processes and services ----------------------------------------------------

Area processes() {
    // An entry needs a real id, so nonzero() wraps pid() here. "parent" takes the bare pid()
    // because its default of 0 has to stay valid.
    return {"processes",
            {
                {"processes", list_of(object({
                                  {"pid", nonzero(pid())},
                                  {"parent", pid()},
                                  {"path", text()},
                                  {"exe", text()},
                                  {"session", u32()},
                                  {"open_denied", flag()},
                              }))},
            }};
}

// "services" is an object rather than a list so that the manager's own availability can sit beside
// the entries. The state words are the file's spelling of ServiceState, so a new state needs a
// word here as well as in the name conversions declared in machine.h.
Area services() {
    return {"services",
            {
                {"services", object({
                                 {"manager", one_of({"ok", "unavailable"})},
                                 {"list", list_of(object({
                                              {"name", nonempty_text()},
                                              {"state", one_of({"stopped", "start_pending", "stop_pending", "running",
                                                                "continue_pending", "pause_pending", "paused"})},
                                              {"open_denied", flag()},
                                              {"query_fails", flag()},
                                          }))},
                             })},
            }};
}

// Two levels of map: registry key, then value name, then the typed value, as in
// {"HKCU\\Software\\Demo": {"Level": {"dword": 1}}}. Machine holds the same data as a flat list of
// RegistryEntry.
Area registry() { return {"registry", {{"registry", map_of(map_of(reg_value()))}}}; }

// --- devices -------------------------------------------------------------------

// true (every role) or the list of roles the endpoint is the default for.
Check default_roles() {
    // The returned lambda outlives this call, so it holds its own copy of the list check; a
    // captured reference would dangle.
    const Check roles = list_of(one_of({"console", "multimedia", "communications"}));
    // Either boolean passes, false as well as true. Anything else must pass the list check, so a
    // single role is written ["console"], not "console".
    return [roles](const Json& v) { return v.is_boolean() ? std::string() : roles(v); };
}

// The drift limit of 10000 ppm is 1 percent, or 480 samples per second at 48000 Hz; a negative
// value is allowed too. The jitter limit of 1000000 us is one second.
Check audio_clock() {
    return object({
        {"drift_ppm", number_in(-10000, 10000)},
        {"jitter_us", number_in(0, 1000000)},
        {"packet_ms", number_in(1, 100)},
    });
}

// Failures switched on per endpoint: how many times a step fails, or how the
// process loopback fails.
Check audio_faults() {
    return object({
        {"session_manager", flag()},
        {"process_loopback", one_of({"timeout"})},
        {"startup", u32()},
        {"open", u32()},
        {"activate", u32()},
        {"initialize", u32()},
    });
}

// A render endpoint's shared-mode format, or "none" when it cannot be read.
Check mix_format() {
    const Check fmt = object({
        {"rate", number_in(8000, 384000)},
        {"channels", number_in(1, 32)},
        {"bits", number_in(8, 64)},
        {"float", flag()},
    });
    // The return type is spelled out because the two returns differ: a string literal and the
    // string from fmt. Without it the lambda's type could not be deduced.
    return [fmt](const Json& j) -> std::string {
        // The is_string() test comes first so that get<std::string>() is not tried on an object. A
        // string other than "none" falls through to the object check.
        if (j.is_string() && j.get<std::string>() == "none") return "";
        return fmt(j);
    };
}

// Render and capture endpoints share this table, so a member added for one direction is accepted
// for the other too. "flags_script" is a list of lists, which lets one step combine flags, as in
// [["silent", "no_qpc"], ["discontinuity"]].
std::vector<Member> endpoint_members() {
    return {
        {"id", text()},
        {"name", text()},
        {"container", text()},
        {"device_id", text()},
        {"state", one_of({"active", "disabled", "not_present", "unplugged"})},
        {"default", default_roles()},
        {"sound", sound()},
        {"signal", sound()},
        {"clock", audio_clock()},
        {"fail", audio_faults()},
        {"flags_script", list_of(list_of(one_of({"discontinuity", "silent", "timestamp_error", "no_qpc"})))},
        {"mix_format", mix_format()},
        {"render_speed", number_in(0.01, 1000)},
    };
}

// "volume" is a linear factor from 0 to 1, and "muted" is separate, so a muted session keeps its
// level. The state words are a different set from those of an endpoint.
std::vector<Member> audio_session_members() {
    return {
        {"pid", pid()},
        {"endpoint", text()},
        {"identifier", text()},
        {"state", one_of({"active", "inactive", "expired"})},
        {"volume", number_in(0, 1)},
        {"muted", flag()},
        {"sound", sound()},
        {"signal", sound()},
        {"echo_of_mic", object({{"delay_ms", number_in(0, 10000)}, {"gain", number_in(0, 100)}})},
        {"no_meter", flag()},
        {"no_volume", flag()},
        {"no_control2", flag()},
        {"volume_read_fails", flag()},
        {"volume_set_fails", flag()},
    };
}

// The endpoints and sessions sit together under "audio", while Machine keeps them as three
// separate lists. A session names its render endpoint by id, and this table checks that id only as
// text, so renaming an endpoint means changing both places.
Area devices() {
    return {"devices",
            {
                {"audio", object({
                              {"render", list_of(object(endpoint_members()))},
                              {"capture", list_of(object(endpoint_members()))},
                              {"sessions", list_of(object(audio_session_members()))},
                          })},
                {"cameras", list_of(object({
                                {"name", text()},
                                {"link", text()},
                                {"container", text()},
                                {"content", content()},
                            }))},
                {"mf_fails", flag()},
            }};
}

// --- capture: the pointer and capture faults (platform/sim/capture_state.h) -----

Area capture() {
    // The top-level "capture" object holds screen capture settings and is unrelated to the
    // "capture" endpoint list inside "audio". Pointer positions are signed because desktop
    // coordinates can be negative. Error codes are unsigned, so 0x80004005 is written as
    // 2147500037.
    return {"capture",
            {
                {"pointer", object({
                                {"x", i32()},
                                {"y", i32()},
                                {"visible", flag()},
                                {"shape", object({
                                              {"type", u32()},
                                              {"width", u32()},
                                              {"height", u32()},
                                              {"pitch", u32()},
                                              {"hot", list_of(i32())},
                                              {"hex", text()},
                                          })},
                            })},
                {"capture", object({
                                {"class_not_registered", flag()},
                                {"item_error", u32()},
                                {"no_session2", flag()},
                                {"no_session3", flag()},
                                {"monitor_unsupported", flag()},
                                {"stalled", flag()},
                                {"still_windows", list_of(u64())},
                                {"dup_refuse", u32()},
                                {"dup_refuse_code", u32()},
                                {"access_lost", u32()},
                                {"acquire_error", u32()},
                            })},
            }};
}

// --- the rest --------------------------------------------------------------------

Area system() {
    // Memory size and link speeds need 64 bits: the default 17179869184 bytes, or a 10 Gbit/s
    // link, exceeds the 32-bit limit of 4294967295. "rssi" is signed because Wi-Fi signal in dBm
    // is normally negative, for example -55.
    return {"system",
            {
                {"computer_name", text()},
                {"user", text()},
                {"ansi_code_page", u32()},
                {"os", object({{"major", u32()}, {"minor", u32()}, {"build", u32()}})},
                {"console_session", u32()},
                {"seed", u32()},
                {"network", object({
                                {"https_ca_file", text()},
                                {"https_hosts", list_of(object({{"host", text()}, {"port", u32()}}))},
                            })},
                {"trust", object({{"roots_file", text()}, {"crl_file", text()}})},
                {"job", object({{"in_job", flag()}, {"breakaway_allowed", flag()}})},
                {"hardware", object({
                                 {"ram_bytes", u64()},
                                 {"dxgi_fails", flag()},
                                 {"wlan_running", flag()},
                                 {"nics", list_of(object({{"if_type", u32()},
                                                          {"up", flag()},
                                                          {"tx_bps", u64()},
                                                          {"rx_bps", u64()},
                                                          {"luid", u64()},
                                                          {"rssi", i32()}}))},
                             })},
            }};
}

}  // namespace

const std::vector<Area>& machine_areas() {
    // Built once, on the first call, and kept until the process ends, so callers may hold the
    // reference. The area functions are local to this file, so an area reaches callers only by
    // being listed here.
    static const std::vector<Area> areas = {desktop(), processes(), services(), registry(), devices(), capture(), system()};
    return areas;
}

}  // namespace qvplat::sim
