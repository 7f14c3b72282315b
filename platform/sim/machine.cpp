/*
 * Converts between the Machine struct and its JSON document, and hands out the current machine as
 * a shared, read-only snapshot. to_json and machine_from_json mirror each other key by key, so a
 * new field needs a line in both. Reading is tolerant: small helpers replace missing or wrongly
 * typed values with defaults, while refusing a document is left to validate_machine. machine()
 * joins the parts: it compares the signature of the stored files with the one it last saw, and on
 * a change it loads, validates and converts the document before sharing it between threads.
 */
#include "platform/sim/machine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <limits>
#include <mutex>
#include <type_traits>

#include "platform/ascii.h"
#include "platform/system/standin_cpu.h"
#include "platform/sim/validate.h"

namespace qvplat::sim {
namespace {

// A JSON number as T; def when it is not a number or a real number that T
// cannot hold (a fixture typo must not be undefined behaviour).
template <class T>
T as_num(const Json& v, T def) {
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
    // and reading a large one as int64 would change it.
    if (v.is_number_unsigned()) return static_cast<T>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<T>(v.get<std::int64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return def;
        // Casting a double that is out of range to an integer is undefined, so it is checked
        // first. The upper test is >= because the largest 64-bit value rounds up to a power of two
        // as a double and would no longer fit. For uint32, 3.7 gives 3, while -1.0 and 1e10 give
        // def.
        if constexpr (std::is_integral_v<T>) {
            if (d < static_cast<double>(std::numeric_limits<T>::lowest()) ||
                d >= static_cast<double>(std::numeric_limits<T>::max()))
                return def;
        }
        return static_cast<T>(d);
    }
    return def;
}

// A wrong type counts as absent: the string "5" gives def, not 5.
template <class T>
T num(const Json& j, const char* key, T def) {
    if (!j.is_object() || !j.contains(key)) return def;
    return as_num<T>(j[key], def);
}

std::string str(const Json& j, const char* key, const std::string& def = "") {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return def;
    return j[key].get<std::string>();
}

// Only true and false count; a number such as 1 gives def.
bool flag(const Json& j, const char* key, bool def) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_boolean()) return def;
    return j[key].get<bool>();
}

// Returns a reference, so j must outlive its use. A missing or wrongly typed list gives a shared
// empty array, which lets callers loop without a check.
const Json& arr(const Json& j, const char* key) {
    static const Json empty = Json::array();
    if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return empty;
    return j[key];
}

Rect rect_from(const Json& j, const char* key) {
    Rect r;
    if (!j.is_object() || !j.contains(key)) return r;
    const Json& v = j[key];
    // The four values are edges, not a position and a size: left, top, right, bottom. Unless there
    // are exactly four numbers the whole rectangle keeps its default, so a half-filled one cannot
    // arise.
    if (v.is_array() && v.size() == 4 && v[0].is_number() && v[1].is_number() && v[2].is_number() && v[3].is_number()) {
        r.left = as_num<std::int32_t>(v[0], 0);
        r.top = as_num<std::int32_t>(v[1], 0);
        r.right = as_num<std::int32_t>(v[2], 0);
        r.bottom = as_num<std::int32_t>(v[3], 0);
    }
    return r;
}

Json rect_json(const Rect& r) { return Json::array({r.left, r.top, r.right, r.bottom}); }

// Takes a number or a hex string with or without "#": 16711680, "#ff0000" and "ff0000" are the
// same colour. Everything else gives mid grey, and bits above the lower 24 are cut off.
std::uint32_t colour_from(const Json& j) {
    if (!j.is_object() || !j.contains("colour")) return 0x808080;
    const Json& v = j["colour"];
    if (v.is_number_unsigned()) return v.get<std::uint32_t>() & 0xFFFFFF;
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        if (!s.empty() && s[0] == '#') s.erase(0, 1);
        try {
            // stoul throws invalid_argument for text without hex digits and out_of_range for too
            // many; both derive from logic_error, so one handler covers them.
            return static_cast<std::uint32_t>(std::stoul(s, nullptr, 16)) & 0xFFFFFF;
        } catch (const std::logic_error&) {
            return 0x808080;
        }
    }
    return 0x808080;
}

Content content_from(const Json& j) {
    Content c;
    if (!j.is_object()) return c;
    c.kind = str(j, "kind", c.kind);
    c.seed = num<std::uint32_t>(j, "seed", 0);
    c.fps = num<double>(j, "fps", 60.0);
    // Keeps the rate above 0 and at most 1000, so code that divides by it gets a usable number. 0,
    // -5 and 2000 all become 60.
    if (!(c.fps > 0 && c.fps <= 1000)) c.fps = 60.0;
    c.colour = colour_from(j);
    return c;
}

Json content_json(const Content& c) {
    // Eight characters are an exact fit: "#", six hex digits and the final zero. The mask on the
    // next line is what holds it to six digits.
    char col[8];
    std::snprintf(col, sizeof col, "#%06x", c.colour & 0xFFFFFF);
    return Json{{"kind", c.kind}, {"seed", c.seed}, {"fps", c.fps}, {"colour", col}};
}

Sound sound_from(const Json& j) {
    // Kind, frequency and level fall back to the defaults of Sound itself, so a partial entry such
    // as {"hz": 440} changes just that one value.
    Sound s;
    if (!j.is_object()) return s;
    s.kind = str(j, "kind", s.kind);
    s.hz = num<double>(j, "hz", s.hz);
    s.dbfs = num<double>(j, "dbfs", s.dbfs);
    s.seed = num<std::uint32_t>(j, "seed", 0);
    return s;
}

Endpoint endpoint_from(const Json& j) {
    // j must be an object, since contains and the lookups rely on it; machine_from_json checks
    // this before the call. The state is kept as text and is not compared with a list here.
    Endpoint e;
    e.id = str(j, "id");
    e.name = str(j, "name");
    e.container = str(j, "container");
    e.state = str(j, "state", "active");
    e.is_default = flag(j, "default", false);
    if (j.contains("sound")) e.sound = sound_from(j["sound"]);
    return e;
}

Json endpoint_json(const Endpoint& e) {
    return Json{{"id", e.id},       {"name", e.name},          {"container", e.container},
                {"state", e.state}, {"default", e.is_default}, {"sound", sound_json(e.sound)}};
}

}  // namespace

Json sound_json(const Sound& s) {
    return Json{{"kind", s.kind}, {"hz", s.hz}, {"dbfs", s.dbfs}, {"seed", s.seed}};
}

// A given exe wins over the path, which covers processes whose path is empty. Otherwise the part
// after the last slash of either kind is used: C:\Windows\explorer.exe gives explorer.exe, and a
// path without slashes is returned whole.
std::string Process::image_name() const {
    if (!exe.empty()) return exe;
    auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// These words are the stored format, used for writing here and for reading through
// service_state_from_name. Renaming one makes existing documents lose that state.
const char* service_state_name(ServiceState s) {
    switch (s) {
    case ServiceState::stopped: return "stopped";
    case ServiceState::start_pending: return "start_pending";
    case ServiceState::stop_pending: return "stop_pending";
    case ServiceState::running: return "running";
    case ServiceState::continue_pending: return "continue_pending";
    case ServiceState::pause_pending: return "pause_pending";
    case ServiceState::paused: return "paused";
    }
    // Reached only by a value outside the enumeration, for instance from a cast.
    return "stopped";
}

// Compares against service_state_name, so the spelling lives in one place, but a new state must be
// added to this list as well. The match is exact, including case.
std::optional<ServiceState> service_state_from_name(std::string_view s) {
    for (auto st : {ServiceState::stopped, ServiceState::start_pending, ServiceState::stop_pending,
                    ServiceState::running, ServiceState::continue_pending, ServiceState::pause_pending,
                    ServiceState::paused})
        if (s == service_state_name(st)) return st;
    return std::nullopt;
}

// The pointer refers into the windows vector: it is valid as long as this Machine lives and the
// vector is not changed. Callers holding a snapshot from machine() must keep the shared_ptr too.
const Window* Machine::window(std::uint64_t hwnd) const {
    for (auto& w : windows)
        if (w.hwnd == hwnd) return &w;
    return nullptr;
}

const Process* Machine::process(std::uint32_t pid) const {
    for (auto& p : processes)
        if (p.pid == pid) return &p;
    return nullptr;
}

// Ignores ASCII case, the same comparison that set_service uses, so both agree on which service a
// name means.
const Service* Machine::service(std::string_view name) const {
    for (auto& s : services)
        if (ascii_iequal(s.name, name)) return &s;
    return nullptr;
}

// Sets up one adapter with one 1920 by 1080 output and leaves the rest at the defaults of Machine.
// It does not add the shell windows or audio endpoints that default_machine lists.
Machine basic_machine() {
    Machine m;
    Adapter a;
    a.name = "Simulated Graphics";
    a.vendor = 0x10DE;
    a.luid = 1;
    a.driver = "31.0.15.5222";
    Output o;
    o.device = "\\\\.\\DISPLAY1";
    o.rect = {0, 0, 1920, 1080};
    a.outputs.push_back(o);
    m.adapters.push_back(a);
    return m;
}

// Writes the complete document, with some rare keys left out while they hold their usual value.
// control.cpp also uses it to render single entries, so the key names here are the format of the
// state files too.
Json to_json(const Machine& m) {
    Json doc = Json::object();
    doc["computer_name"] = m.computer_name;
    doc["user"] = m.user;
    doc["ansi_code_page"] = m.ansi_code_page;
    doc["os"] = Json{{"major", m.os_major}, {"minor", m.os_minor}, {"build", m.os_build}};
    doc["console_session"] = m.console_session;
    doc["seed"] = m.seed;
    Json adapters = Json::array();
    for (auto& a : m.adapters) {
        // The refresh rate is stored as numerator and denominator, which keeps rates such as
        // 60000/1001 exact where a decimal number would round.
        Json outs = Json::array();
        for (auto& o : a.outputs)
            outs.push_back(Json{{"device", o.device},
                                {"rect", rect_json(o.rect)},
                                {"attached", o.attached},
                                {"refresh", Json::array({o.refresh_num, o.refresh_den})},
                                {"protected", o.protected_content},
                                {"content", content_json(o.content)}});
        Json ad{{"name", a.name}, {"vendor", a.vendor}, {"luid", a.luid}, {"driver", a.driver}, {"outputs", outs}};
        // Written only when set, as absence reads back as false; ordinary documents stay short.
        if (a.desc_fails) ad["desc_fails"] = true;
        adapters.push_back(ad);
    }
    doc["adapters"] = adapters;
    // The array order carries the z-order, topmost first, so it must not be sorted.
    Json windows = Json::array();
    for (auto& w : m.windows)
        windows.push_back(Json{{"hwnd", w.hwnd},
                               {"pid", w.pid},
                               {"title", w.title},
                               {"class", w.cls},
                               {"rect", rect_json(w.rect)},
                               {"visible", w.visible},
                               {"owner", w.owner},
                               {"tool_window", w.tool_window},
                               {"minimised", w.minimised},
                               {"affinity", w.affinity},
                               {"hides_pointer", w.hides_pointer},
                               {"content", content_json(w.content)}});
    doc["windows"] = windows;
    doc["foreground"] = m.foreground;
    Json procs = Json::array();
    for (auto& p : m.processes) {
        Json e{{"pid", p.pid}, {"parent", p.parent}, {"path", p.path}, {"session", p.session},
               {"open_denied", p.open_denied}};
        // An empty exe is left out, and image_name then derives the name from the path.
        if (!p.exe.empty()) e["exe"] = p.exe;
        procs.push_back(e);
    }
    doc["processes"] = procs;
    Json svcs = Json::array();
    for (auto& s : m.services) {
        Json e{{"name", s.name}, {"state", service_state_name(s.state)}};
        if (s.open_denied) e["open_denied"] = true;
        if (s.query_fails) e["query_fails"] = true;
        svcs.push_back(e);
    }
    doc["services"] = Json{{"manager", m.service_manager_available ? "ok" : "unavailable"}, {"list", svcs}};
    // The flat list is grouped by key: two entries under key K named a and b become {"K": {"a":
    // ..., "b": ...}}. If key and name both repeat, the later value wins.
    Json reg = Json::object();
    for (auto& r : m.registry) {
        if (!reg.contains(r.key)) reg[r.key] = Json::object();
        reg[r.key][r.name] = encode_reg_value(r.value);
    }
    doc["registry"] = reg;
    Json audio = Json::object();
    audio["render"] = Json::array();
    for (auto& e : m.render) audio["render"].push_back(endpoint_json(e));
    audio["capture"] = Json::array();
    for (auto& e : m.capture) audio["capture"].push_back(endpoint_json(e));
    audio["sessions"] = Json::array();
    for (auto& s : m.sessions)
        audio["sessions"].push_back(Json{{"pid", s.pid},
                                         {"endpoint", s.endpoint},
                                         {"volume", s.volume},
                                         {"muted", s.muted},
                                         {"sound", sound_json(s.sound)}});
    doc["audio"] = audio;
    Json cams = Json::array();
    for (auto& c : m.cameras) {
        Json e{{"container", c.container}, {"content", content_json(c.content)}};
        // Name and link are optional: a missing key means the camera has none, which differs from
        // an empty string, so the key is written only when a value exists.
        if (c.name) e["name"] = *c.name;
        if (c.link) e["link"] = *c.link;
        cams.push_back(e);
    }
    doc["cameras"] = cams;
    doc["mf_fails"] = m.mf_fails;
    // The network block appears if either part is set and then holds both, so an empty CA file can
    // stand beside a list of hosts.
    if (!m.https_ca_file.empty() || !m.https_hosts.empty()) {
        Json hosts = Json::array();
        for (auto& h : m.https_hosts) hosts.push_back(Json{{"host", h.host}, {"port", h.port}});
        doc["network"] = Json{{"https_ca_file", m.https_ca_file}, {"https_hosts", hosts}};
    }
    if (!m.trust_roots_file.empty() || !m.trust_crl_file.empty())
        doc["trust"] = Json{{"roots_file", m.trust_roots_file}, {"crl_file", m.trust_crl_file}};
    // The breakaway setting is stored only together with in_job; outside a job it is not written.
    if (m.in_job) doc["job"] = Json{{"in_job", m.in_job}, {"breakaway_allowed", m.job_breakaway_allowed}};
    Json nics = Json::array();
    for (auto& n : m.hardware.nics) {
        Json e{{"if_type", n.if_type}, {"up", n.up}, {"tx_bps", n.tx_bps}, {"rx_bps", n.rx_bps}, {"luid", n.luid}};
        // Left out when there is no reading, so that it is not mistaken for a real value of 0.
        if (n.rssi) e["rssi"] = *n.rssi;
        nics.push_back(e);
    }
    doc["hardware"] = Json{{"ram_bytes", m.hardware.ram_bytes},
                           {"dxgi_fails", m.hardware.dxgi_fails},
                           {"wlan_running", m.hardware.wlan_running},
                           {"nics", nics}};
    return doc;
}

// Never fails: a document that is not an object gives a default Machine, and bad parts fall back
// one by one. Callers that must reject a bad document run validate_machine first, as machine()
// does.
Machine machine_from_json(const Json& doc) {
    Machine m;
    if (!doc.is_object()) return m;
    m.computer_name = str(doc, "computer_name", m.computer_name);
    m.user = str(doc, "user", m.user);
    m.ansi_code_page = num<std::uint32_t>(doc, "ansi_code_page", m.ansi_code_page);
    // The key is checked before the lookup, because operator[] on a const document must not be
    // used with a missing key. An "os" that is not an object is harmless, as num then returns the
    // default.
    if (doc.contains("os")) {
        m.os_major = num<std::uint32_t>(doc["os"], "major", m.os_major);
        m.os_minor = num<std::uint32_t>(doc["os"], "minor", m.os_minor);
        m.os_build = num<std::uint32_t>(doc["os"], "build", m.os_build);
    }
    m.console_session = num<std::uint32_t>(doc, "console_session", m.console_session);
    m.seed = num<std::uint32_t>(doc, "seed", m.seed);
    for (auto& a : arr(doc, "adapters")) {
        if (!a.is_object()) continue;
        Adapter ad;
        ad.name = str(a, "name");
        ad.vendor = num<std::uint32_t>(a, "vendor", 0);
        ad.luid = num<std::uint64_t>(a, "luid", 0);
        ad.driver = str(a, "driver");
        ad.desc_fails = flag(a, "desc_fails", false);
        for (auto& o : arr(a, "outputs")) {
            if (!o.is_object()) continue;
            Output out;
            out.device = str(o, "device");
            out.rect = rect_from(o, "rect");
            out.attached = flag(o, "attached", true);
            // Two forms are read: a pair, or a plain whole number taken over 1, so 144 means
            // 144/1. A pair with an unusable part gets 60 or 1 in that place; any other form keeps
            // the defaults of Output.
            if (o.contains("refresh") && o["refresh"].is_array() && o["refresh"].size() == 2) {
                out.refresh_num = o["refresh"][0].is_number_unsigned() ? o["refresh"][0].get<std::uint32_t>() : 60;
                out.refresh_den = o["refresh"][1].is_number_unsigned() ? o["refresh"][1].get<std::uint32_t>() : 1;
            } else if (o.contains("refresh") && o["refresh"].is_number_unsigned()) {
                out.refresh_num = o["refresh"].get<std::uint32_t>();
                out.refresh_den = 1;
            }
            out.protected_content = flag(o, "protected", false);
            if (o.contains("content")) out.content = content_from(o["content"]);
            ad.outputs.push_back(out);
        }
        m.adapters.push_back(ad);
    }
    for (auto& w : arr(doc, "windows")) {
        if (!w.is_object() || !w.contains("hwnd")) continue;
        Window win;
        win.hwnd = num<std::uint64_t>(w, "hwnd", 0);
        // Handle 0 means "no window" for the foreground and owner fields, so an entry with it
        // could not be told from none.
        if (win.hwnd == 0) continue;
        win.pid = num<std::uint32_t>(w, "pid", 0);
        win.title = str(w, "title");
        win.cls = str(w, "class");
        win.rect = rect_from(w, "rect");
        // Visible defaults to true while the special traits default to false, so a short entry
        // describes an ordinary window.
        win.visible = flag(w, "visible", true);
        win.owner = num<std::uint64_t>(w, "owner", 0);
        win.tool_window = flag(w, "tool_window", false);
        win.minimised = flag(w, "minimised", false);
        win.affinity = num<std::uint32_t>(w, "affinity", 0);
        win.hides_pointer = flag(w, "hides_pointer", false);
        // A window given no content shows a plain, still face: an idle desktop is idle.
        if (w.contains("content"))
            win.content = content_from(w["content"]);
        else
            win.content = Content{"solid", 0, 60.0, 0xF0F0F0};
        m.windows.push_back(win);
    }
    m.foreground = num<std::uint64_t>(doc, "foreground", 0);
    for (auto& p : arr(doc, "processes")) {
        if (!p.is_object() || !p.contains("pid")) continue;
        Process pr;
        pr.pid = num<std::uint32_t>(p, "pid", 0);
        pr.parent = num<std::uint32_t>(p, "parent", 0);
        pr.path = str(p, "path");
        pr.exe = str(p, "exe");
        // A process without a session is placed in session 1.
        pr.session = num<std::uint32_t>(p, "session", 1);
        pr.open_denied = flag(p, "open_denied", false);
        m.processes.push_back(pr);
    }
    if (doc.contains("services") && doc["services"].is_object()) {
        const Json& s = doc["services"];
        // Anything but "ok" makes the manager unavailable, while a missing key counts as "ok".
        m.service_manager_available = str(s, "manager", "ok") == "ok";
        for (auto& e : arr(s, "list")) {
            if (!e.is_object() || str(e, "name").empty()) continue;
            Service sv;
            sv.name = str(e, "name");
            auto st = service_state_from_name(str(e, "state", "stopped"));
            // A service with an unknown state word is dropped rather than guessed at; one with no
            // state at all is read as stopped.
            if (!st) continue;
            sv.state = *st;
            sv.open_denied = flag(e, "open_denied", false);
            sv.query_fails = flag(e, "query_fails", false);
            m.services.push_back(sv);
        }
    }
    if (doc.contains("registry") && doc["registry"].is_object()) {
        // Undoes the grouping of to_json: each name under each key becomes an entry of its own
        // that repeats the key. Values that decode_reg_value does not accept are left out.
        for (auto it = doc["registry"].begin(); it != doc["registry"].end(); ++it) {
            if (!it.value().is_object()) continue;
            for (auto v = it.value().begin(); v != it.value().end(); ++v) {
                RegistryEntry e;
                e.key = it.key();
                e.name = v.key();
                if (decode_reg_value(v.value(), e.value)) m.registry.push_back(e);
            }
        }
    }
    if (doc.contains("audio") && doc["audio"].is_object()) {
        const Json& a = doc["audio"];
        for (auto& e : arr(a, "render"))
            if (e.is_object()) m.render.push_back(endpoint_from(e));
        for (auto& e : arr(a, "capture"))
            if (e.is_object()) m.capture.push_back(endpoint_from(e));
        for (auto& s : arr(a, "sessions")) {
            if (!s.is_object()) continue;
            AudioSession as;
            as.pid = num<std::uint32_t>(s, "pid", 0);
            as.endpoint = str(s, "endpoint");
            // Missing volume means full volume, 1.0, and not silence.
            as.volume = num<double>(s, "volume", 1.0);
            as.muted = flag(s, "muted", false);
            if (s.contains("sound")) as.sound = sound_from(s["sound"]);
            m.sessions.push_back(as);
        }
    }
    for (auto& c : arr(doc, "cameras")) {
        if (!c.is_object()) continue;
        Camera cam;
        // A name that is missing or not a string leaves the optional empty, the same state to_json
        // expresses by leaving out the key.
        if (c.contains("name") && c["name"].is_string()) cam.name = c["name"].get<std::string>();
        if (c.contains("link") && c["link"].is_string()) cam.link = c["link"].get<std::string>();
        cam.container = str(c, "container");
        if (c.contains("content")) cam.content = content_from(c["content"]);
        m.cameras.push_back(cam);
    }
    m.mf_fails = flag(doc, "mf_fails", false);
    if (doc.contains("network") && doc["network"].is_object()) {
        const Json& net = doc["network"];
        m.https_ca_file = str(net, "https_ca_file");
        for (auto& h : arr(net, "https_hosts")) {
            if (!h.is_object()) continue;
            m.https_hosts.push_back({str(h, "host"), num<std::uint32_t>(h, "port", 0)});
        }
    }
    if (doc.contains("trust") && doc["trust"].is_object()) {
        m.trust_roots_file = str(doc["trust"], "roots_file");
        m.trust_crl_file = str(doc["trust"], "crl_file");
    }
    if (doc.contains("job") && doc["job"].is_object()) {
        m.in_job = flag(doc["job"], "in_job", false);
        // Breaking away is allowed unless the document says otherwise, so {"in_job": true} alone
        // describes a job that can be left.
        m.job_breakaway_allowed = flag(doc["job"], "breakaway_allowed", true);
    }
    if (doc.contains("hardware") && doc["hardware"].is_object()) {
        const Json& hw = doc["hardware"];
        m.hardware.ram_bytes = num<std::uint64_t>(hw, "ram_bytes", m.hardware.ram_bytes);
        m.hardware.dxgi_fails = flag(hw, "dxgi_fails", false);
        // Wireless service and adapters default to working; a document has to name what is broken.
        m.hardware.wlan_running = flag(hw, "wlan_running", true);
        for (auto& n : arr(hw, "nics")) {
            if (!n.is_object()) continue;
            NetAdapter na;
            na.if_type = num<std::uint32_t>(n, "if_type", na.if_type);
            na.up = flag(n, "up", true);
            na.tx_bps = num<std::uint64_t>(n, "tx_bps", 0);
            na.rx_bps = num<std::uint64_t>(n, "rx_bps", 0);
            na.luid = num<std::uint64_t>(n, "luid", 0);
            // Tests for any integer rather than an unsigned one, because signal strengths such as
            // -60 are negative.
            if (n.contains("rssi") && n["rssi"].is_number_integer()) na.rssi = n["rssi"].get<std::int32_t>();
            m.hardware.nics.push_back(na);
        }
    }
    return m;
}

// Looks in three places in turn: this thread's own copy, the shared copy under the mutex, then the
// files. The snapshot is immutable and reference counted, so a caller may go on using an old one
// after the files change.
std::shared_ptr<const Machine> machine() {
    // Inside a look with its signature kept the answer is at hand: no
    // simulated work to count.
    std::optional<StandInWork> simulated;
    // The optional lets the object be created conditionally and still last until the function
    // returns, which a variable inside an if block would not.
    if (!signature_kept()) simulated.emplace(StandIn::system);
    static std::mutex mu;
    static std::string last_sig;
    static std::shared_ptr<const Machine> last;
    // Each thread remembers the answer it last had: the queries of one
    // request, from several request threads at once, then share no lock.
    thread_local std::string t_sig;
    thread_local std::shared_ptr<const Machine> t_last;
    // Taken before the document is read. If the files change in between, newer content is kept
    // under the older signature and the next call simply loads again; the other order could keep
    // old content under the new signature.
    std::string sig = signature();
    if (t_last && sig == t_sig) return t_last;
    {
        std::lock_guard lk(mu);
        if (last && sig == last_sig) {
            t_last = last;
            t_sig = sig;
            return last;
        }
    }
    std::string error;
    // Loading and validating run without the mutex, so threads with a matching copy are not held
    // up. Two threads may load the same change at once; each stores its result in turn.
    std::optional<Json> doc = current_checked(error);
    // An error from loading is kept when there is no document. The code below reads *doc whenever
    // error is empty, so current_checked must fill error if it returns nothing.
    if (doc) error = validate_machine(*doc);
    std::lock_guard lk(mu);
    if (error.empty()) {
        // Only the shared copy is replaced here; this thread's own copy is refreshed on its next
        // call, from the branch above.
        last = std::make_shared<const Machine>(machine_from_json(*doc));
        last_sig = sig;
        return last;
    }
    // A bad file never switches a running process to another machine: it
    // keeps the last good one, and says so once per change of the files.
    if (last) {
        if (sig != last_sig)
            std::fprintf(stderr, "sim: machine refused: %s; keeping the last good machine\n", error.c_str());
        // The refused signature is remembered with the old machine, so later calls find a match in
        // the shared copy and neither parse the bad file nor print the message again until the
        // files change.
        last_sig = sig;
        return last;
    }
    // With no earlier machine to fall back on, the process ends here. _Exit skips destructors and
    // exit handlers and may not flush streams, hence the explicit flush.
    std::fprintf(stderr, "sim: machine refused: %s\n", error.c_str());
    std::fflush(stderr);
    std::_Exit(machine_refused_exit_code);
}

}  // namespace qvplat::sim
