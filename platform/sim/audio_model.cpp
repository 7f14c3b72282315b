/*
 * Turns the audio part of the simulated machine's document into a model of endpoints and sessions,
 * and computes from it what a capture or loopback stream contains at a time t. Readers get a
 * shared, constant model from audio_model(), which is rebuilt when the machine's signature
 * changes. Sample values are functions of the model and t, so no playback position is kept here.
 * The setters edit the stored document through change_audio instead of a loaded model, so a caller
 * has to ask for the model again to see their effect.
 */
#include "platform/sim/audio_model.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "platform/ascii.h"
#include "platform/sim/content.h"
#include "platform/sim/store.h"
#include "platform/sim/wav_sound.h"

namespace qvplat::sim {
namespace {

// Like num_of and flag_of below, it gives the default both for a missing key and for a value of
// the wrong type, so a badly written document does not throw here.
std::string str_of(const Json& j, const char* key, std::string def = {}) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : def;
}

double num_of(const Json& j, const char* key, double def) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : def;
}

bool flag_of(const Json& j, const char* key, bool def) {
    return j.contains(key) && j[key].is_boolean() ? j[key].get<bool>() : def;
}

// Returns a reference: into j when the list exists, so j must outlive its use, otherwise to a
// static empty array that callers can loop over.
const Json& list_of(const Json& j, const char* key) {
    static const Json empty = Json::array();
    return j.contains(key) && j[key].is_array() ? j[key] : empty;
}

Sound sound_of(const Json& j) {
    Sound s;
    if (!j.is_object()) return s;
    s.kind = str_of(j, "kind", s.kind);
    s.hz = num_of(j, "hz", s.hz);
    s.dbfs = num_of(j, "dbfs", s.dbfs);
    s.seed = static_cast<std::uint32_t>(num_of(j, "seed", 0));
    return s;
}

AudioClock clock_of(const Json& j) {
    AudioClock c;
    if (!j.is_object()) return c;
    c.drift_ppm = num_of(j, "drift_ppm", 0.0);
    c.jitter_us = std::max(0.0, num_of(j, "jitter_us", 0.0));
    // Held within 1 to 100 ms: a 0 in the document becomes 1, and 250 becomes 100.
    c.packet_ms = std::clamp(static_cast<int>(num_of(j, "packet_ms", 10)), 1, 100);
    return c;
}

// Combines the names of one script entry into a bit mask. Unknown names add nothing, and an entry
// that is not a list gives 0 but still keeps its place in flags_script.
std::uint32_t flags_of(const Json& list) {
    std::uint32_t f = 0;
    if (!list.is_array()) return f;
    for (auto& x : list) {
        const std::string n = x.is_string() ? x.get<std::string>() : "";
        if (n == "discontinuity") f |= flag_discontinuity;
        if (n == "silent") f |= flag_silent;
        if (n == "timestamp_error") f |= flag_timestamp_error;
        if (n == "no_qpc") f |= flag_no_qpc;
    }
    return f;
}

AudioEndpoint endpoint_of(const Json& j, bool capture) {
    AudioEndpoint e;
    e.id = str_of(j, "id");
    e.name = str_of(j, "name");
    e.state = str_of(j, "state", "active");
    // "default" is either a boolean or a list of role names. True stands for all three roles;
    // false or a missing key leaves the endpoint with none.
    if (j.contains("default")) {
        if (j["default"].is_boolean() && j["default"].get<bool>()) e.roles = {"console", "multimedia", "communications"};
        for (auto& r : list_of(j, "default"))
            if (r.is_string()) e.roles.push_back(r.get<std::string>());
    }
    if (j.contains("clock")) e.clock = clock_of(j["clock"]);
    // Both spellings are accepted; "signal" is read last, so it wins when a document has both.
    for (const char* key : {"sound", "signal"})
        if (j.contains(key)) {
            e.sound = sound_of(j[key]);
            e.wav = j[key].is_object() ? str_of(j[key], "path") : std::string();
        }
    e.device_id = str_of(j, "device_id");
    if (j.contains("fail") && j["fail"].is_object()) {
        const Json& f = j["fail"];
        e.fail_session_manager = flag_of(f, "session_manager", false);
        e.fail_process_loopback_timeout = str_of(f, "process_loopback") == "timeout";
        e.fail_startup = static_cast<std::uint32_t>(num_of(f, "startup", 0));
        e.fail_open = static_cast<std::uint32_t>(num_of(f, "open", 0));
        e.fail_activate = static_cast<std::uint32_t>(num_of(f, "activate", 0));
        e.fail_initialize = static_cast<std::uint32_t>(num_of(f, "initialize", 0));
    }
    if (capture)
        for (auto& p : list_of(j, "flags_script")) e.flags_script.push_back(flags_of(p));
    if (!capture) e.render_speed = std::clamp(num_of(j, "render_speed", 1.0), 0.01, 1000.0);
    // Three cases: without the key the format keeps its defaults, an object sets it, and any other
    // value, such as null, marks the format as unavailable.
    if (!capture && j.contains("mix_format")) {
        const Json& m = j["mix_format"];
        if (m.is_object()) {
            e.mix_format.rate = static_cast<std::uint32_t>(num_of(m, "rate", 48000));
            e.mix_format.channels = static_cast<std::uint32_t>(num_of(m, "channels", 2));
            e.mix_format.bits = static_cast<std::uint32_t>(num_of(m, "bits", 32));
            e.mix_format.is_float = flag_of(m, "float", true);
        } else {
            e.mix_format.available = false;
        }
    }
    return e;
}

// Scrambles a key so that neighbouring ones, such as successive sample numbers, give unrelated
// results. It keeps no state: the same key gives the same result on every run.
std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

std::uint64_t text_hash(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    // Read as unsigned char so that bytes above 127 hash alike whether or not plain char is
    // signed.
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// Uniform in [0, 1) from a key.
double unit(std::uint64_t key) { return static_cast<double>(mix64(key) >> 11) / 9007199254740992.0; }

// Syllables of noise: each 50 ms slot belongs to a syllable or a pause chosen
// by the seed, with smooth edges.
double speech_value(const Sound& s, double t) {
    // An echo asks for the microphone's sound at an earlier time, which can lie before zero.
    if (t < 0) return 0.0;
    const double slot_s = 0.05;
    const auto slot = static_cast<std::int64_t>(std::floor(t / slot_s));
    const std::uint64_t base = static_cast<std::uint64_t>(s.seed) << 32;
    // Four slots share one draw, so a syllable or pause lasts 200 ms. At t = 0.47 the slot is 9,
    // and 9 / 4 selects block 2.
    const double u = unit(base ^ static_cast<std::uint64_t>(slot / 4));
    if (u < 0.3) return 0.0;  // a pause of 200 ms
    // Position inside the 200 ms block, from 0 to 1. The half sine built on it is zero at both
    // ends, so blocks join without a jump; t = 0.47 gives 0.35 and an edge of about 0.89.
    const double within = std::fmod(t, 4 * slot_s) / (4 * slot_s);
    const double edge = std::sin(std::numbers::pi * within);
    const auto n = static_cast<std::int64_t>(std::floor(t * sound_rate));
    // Keyed by sample number, so asking again for the same moment, in any order or from another
    // thread, gives the same noise.
    const double noise = 2.0 * unit(base ^ 0x5bd1e995ULL ^ static_cast<std::uint64_t>(n)) - 1.0;
    // Pauses took the draws below 0.3, so the loudness factor here runs from 0.51 up to just under
    // 1.
    return std::pow(10.0, s.dbfs / 20.0) * (0.3 + 0.7 * u) * edge * noise;
}

bool session_heard(const SimSession& s) { return s.state == "active" && !s.muted; }

// Adds the delayed sound of the first capture endpoint when the session echoes the microphone; a
// negative delay means no echo. Volume scales the echo too. State and mute are not looked at here,
// so callers must filter with session_heard first.
double session_value(const AudioModel& m, const SimSession& s, double t) {
    double v = sound_value(s.sound, t, s.wav);
    if (s.echo_delay_ms >= 0.0 && !m.capture.empty())
        v += s.echo_gain * sound_value(m.capture.front().sound, t - s.echo_delay_ms / 1000.0, m.capture.front().wav);
    return s.volume * v;
}

Err change_audio(const std::function<void(Json& audio)>& fn) {
    return update("devices", [&](Json& sec) {
        if (!sec.contains("audio") || !sec["audio"].is_object()) sec["audio"] = Json::object();
        fn(sec["audio"]);
    });
}

// Applies fn to every session of the pid, as a process may have several. A storage error is
// returned ahead of file_not_found, which means that no session matched.
Err change_sessions(std::uint32_t pid, const std::function<void(Json&)>& fn) {
    bool found = false;
    const Err io = change_audio([&](Json& a) {
        if (!a.contains("sessions") || !a["sessions"].is_array()) return;
        for (auto& s : a["sessions"])
            if (s.is_object() && s.contains("pid") && s["pid"].is_number() && s["pid"].get<std::uint32_t>() == pid) {
                fn(s);
                found = true;
            }
    });
    if (io != Err::ok) return io;
    return found ? Err::ok : Err::file_not_found;
}

}  // namespace

bool AudioEndpoint::is_default(std::string_view role) const {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Ids match without regard to ASCII case. The pointer leads into this model's vector, so it is
// valid only while the model lives.
const AudioEndpoint* AudioModel::render_endpoint(std::string_view id) const {
    for (auto& e : render)
        if (qvplat::ascii_iequal(e.id, id)) return &e;
    return nullptr;
}

const AudioEndpoint* AudioModel::capture_endpoint(std::string_view id) const {
    for (auto& e : capture)
        if (qvplat::ascii_iequal(e.id, id)) return &e;
    return nullptr;
}

// The first active endpoint holding the role wins, in document order; an inactive default is
// passed over. Empty when there is none.
std::string AudioModel::default_render(std::string_view role) const {
    for (auto& e : render)
        if (e.active() && e.is_default(role)) return e.id;
    return {};
}

bool AudioModel::alive(std::uint32_t pid) const {
    return std::any_of(processes.begin(), processes.end(), [&](const Process& p) { return p.pid == pid; });
}

bool AudioModel::in_tree(std::uint32_t pid, std::uint32_t root) const {
    // Climbs from pid through its parents; the limit of 64 steps ends the walk if parent links
    // form a loop. With 30 started by 20 and 20 by 10, in_tree(30, 10) succeeds on the third step.
    // The comparison comes before the lookup, so a pid counts as in its own tree even when its
    // process is no longer listed.
    for (int depth = 0; depth < 64 && pid != 0; ++depth) {
        if (pid == root) return true;
        auto it = std::find_if(processes.begin(), processes.end(), [&](const Process& p) { return p.pid == pid; });
        if (it == processes.end() || it->parent == pid) return false;
        pid = it->parent;
    }
    return false;
}

AudioModel audio_model_from_json(const Json& doc) {
    AudioModel m;
    if (doc.contains("audio") && doc["audio"].is_object()) {
        const Json& a = doc["audio"];
        for (auto& e : list_of(a, "render"))
            if (e.is_object()) m.render.push_back(endpoint_of(e, false));
        for (auto& e : list_of(a, "capture"))
            if (e.is_object()) m.capture.push_back(endpoint_of(e, true));
        for (auto& j : list_of(a, "sessions")) {
            if (!j.is_object()) continue;
            SimSession s;
            s.pid = static_cast<std::uint32_t>(num_of(j, "pid", 0));
            s.endpoint = str_of(j, "endpoint");
            s.state = str_of(j, "state", "active");
            s.volume = std::clamp(num_of(j, "volume", 1.0), 0.0, 1.0);
            s.muted = flag_of(j, "muted", false);
            for (const char* key : {"sound", "signal"})
                if (j.contains(key)) {
                    s.sound = sound_of(j[key]);
                    s.wav = j[key].is_object() ? str_of(j[key], "path") : std::string();
                }
            if (j.contains("echo_of_mic") && j["echo_of_mic"].is_object()) {
                // Not below 0, because session_value takes a negative delay as no echo at all.
                s.echo_delay_ms = std::max(0.0, num_of(j["echo_of_mic"], "delay_ms", 0.0));
                s.echo_gain = num_of(j["echo_of_mic"], "gain", 1.0);
            }
            s.identifier = str_of(j, "identifier");
            s.no_meter = flag_of(j, "no_meter", false);
            s.no_volume = flag_of(j, "no_volume", false);
            s.no_control2 = flag_of(j, "no_control2", false);
            s.volume_read_fails = flag_of(j, "volume_read_fails", false);
            s.volume_set_fails = flag_of(j, "volume_set_fails", false);
            m.sessions.push_back(s);
        }
    }
    const Machine full = machine_from_json(doc);
    m.processes = full.processes;
    // A second pass, since a default identifier needs the process's path from the machine parsed
    // just above. Sessions with the same endpoint and path therefore share an identifier, while
    // one written in the document is kept.
    for (auto& s : m.sessions) {
        if (!s.identifier.empty()) continue;
        if (s.pid == 0) {
            s.identifier = "#";
            continue;
        }
        const Process* p = full.process(s.pid);
        s.identifier = s.endpoint + "|" + (p ? p->path : std::string()) + "%b{00000000-0000-0000-0000-000000000000}";
    }
    return m;
}

std::shared_ptr<const AudioModel> audio_model() {
    // Raised sound-capture threads ask for the model with every packet; a
    // lock shared with ordinary threads would let one of those, preempted
    // while holding it on a busy machine, make a capture miss its packet.
    // So each thread keeps the model it last had and takes the lock only
    // when the machine's files changed, and the model is built outside it.
    thread_local std::string t_seen;
    thread_local std::shared_ptr<const AudioModel> t_model;
    // Taken before the document is read. If the files change in between, the newer model is stored
    // under the older signature and the next call simply rebuilds; the other order could keep an
    // outdated model.
    std::string sig = signature();
    if (t_model && sig == t_seen) return t_model;
    static std::mutex lock;
    static std::string seen;
    static std::shared_ptr<const AudioModel> cached;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (cached && sig == seen) {
            t_model = cached;
            t_seen = std::move(sig);
            return t_model;
        }
    }
    // Two threads may build the same model at once. That costs time only: each returns its own
    // result, and the last one stored serves the others.
    auto built = std::make_shared<const AudioModel>(audio_model_from_json(current()));
    {
        std::lock_guard<std::mutex> hold(lock);
        cached = built;
        seen = sig;
    }
    t_model = std::move(built);
    t_seen = std::move(sig);
    return t_model;
}

double sound_value(const Sound& s, double t, const std::string& wav) {
    if (s.kind == "wav") return wav_value(wav, t);
    const double amp = std::pow(10.0, s.dbfs / 20.0);
    if (s.kind == "sine") {
        // Whole seconds and the rest apart, so the phase stays exact for large t.
        const double secs = std::floor(t);
        // Only the fraction of a cycle matters. For 440.5 Hz at t = 3.25, three seconds leave 0.5
        // and the rest adds 110.125, so the phase is 0.625 of a cycle and the sine about -0.71.
        const double cycles = std::fmod(secs * s.hz, 1.0) + (t - secs) * s.hz;
        return amp * std::sin(2.0 * std::numbers::pi * (cycles - std::floor(cycles)));
    }
    if (s.kind == "speech") return speech_value(s, t);
    if (s.kind == "silence") return 0.0;
    // Other kinds are rendered as a single frame at the sample containing t, and the frame's first
    // value stands for the sound.
    float frame[2] = {0.0f, 0.0f};
    render_sound(s, static_cast<std::int64_t>(std::floor(t * sound_rate)), 1, frame);
    return frame[0];
}

// Selects the sessions once so that a caller can compute many samples without filtering again. The
// pointers lead into m.sessions, so m must outlive the list.
std::vector<const SimSession*> loopback_sessions(const AudioModel& m, std::string_view endpoint, const SessionFilter& f) {
    std::vector<const SimSession*> heard;
    for (auto& s : m.sessions) {
        if (!session_heard(s) || !qvplat::ascii_iequal(s.endpoint, endpoint)) continue;
        if (f.kind == SessionFilter::include_tree && !m.in_tree(s.pid, f.root)) continue;
        if (f.kind == SessionFilter::exclude_tree && m.in_tree(s.pid, f.root)) continue;
        heard.push_back(&s);
    }
    return heard;
}

// A plain sum without clipping: two sessions at 0.8 give 1.6, and limiting is left to the caller.
double loopback_value(const AudioModel& m, const std::vector<const SimSession*>& heard, double t) {
    double sum = 0.0;
    for (const SimSession* s : heard) sum += session_value(m, *s, t);
    return sum;
}

double loopback_value(const AudioModel& m, std::string_view endpoint, const SessionFilter& f, double t) {
    return loopback_value(m, loopback_sessions(m, endpoint, f), t);
}

// The largest magnitude over the 480 samples ending at t, which is 10 ms at 48000 per second.
double session_peak(const AudioModel& m, const SimSession& s, double t) {
    if (!session_heard(s)) return 0.0;
    double peak = 0.0;
    for (int i = 0; i < 480; ++i) peak = std::max(peak, std::fabs(session_value(m, s, t - i / 48000.0)));
    return peak;
}

// Time at which the device's own clock reaches sample n. A positive drift means a fast clock: at
// 100 ppm, sample 48000 comes at about 0.9999 s.
double device_sample_time(const AudioClock& c, std::int64_t n) {
    return static_cast<double>(n) / (48000.0 * (1.0 + c.drift_ppm * 1e-6));
}

// The inverse, rounded up to the first sample not before t: at 100 ppm, t = 1 gives 48004.8 and so
// 48005.
std::int64_t device_sample_at(const AudioClock& c, double t) {
    return static_cast<std::int64_t>(std::ceil(t * 48000.0 * (1.0 + c.drift_ppm * 1e-6)));
}

double packet_jitter_s(const AudioClock& c, std::string_view endpoint, std::int64_t packet) {
    if (c.jitter_us <= 0.0) return 0.0;
    // Depends only on endpoint and packet number, so a packet's jitter is repeatable. A draw of
    // 0.75 with jitter_us 500 gives +250 microseconds. Unlike the endpoint lookups, the hash is
    // sensitive to the case of the id.
    const double u = unit(text_hash(endpoint) ^ static_cast<std::uint64_t>(packet) * 0x9e3779b97f4a7c15ULL);
    return (2.0 * u - 1.0) * c.jitter_us * 1e-6;
}

Err set_session_volume(std::uint32_t pid, double volume) {
    // Written as a negated range test so that NaN is refused too.
    if (!(volume >= 0.0 && volume <= 1.0)) return Err::invalid_parameter;
    return change_sessions(pid, [&](Json& s) { s["volume"] = volume; });
}

Err set_session_mute(std::uint32_t pid, bool muted) {
    return change_sessions(pid, [&](Json& s) { s["muted"] = muted; });
}

// The text is stored unchecked; session_heard accepts exactly "active", so any other state
// silences the session.
Err set_session_state(std::uint32_t pid, std::string_view state) {
    return change_sessions(pid, [&](Json& s) { s["state"] = std::string(state); });
}

Err add_session(const Json& session) {
    return change_audio([&](Json& a) {
        // Creates the list when it is missing, unlike change_sessions, which needs an existing
        // entry to edit.
        if (!a.contains("sessions") || !a["sessions"].is_array()) a["sessions"] = Json::array();
        a["sessions"].push_back(session);
    });
}

Err add_playing_session(std::uint32_t pid, std::string_view endpoint, const Sound& sound) {
    return add_session({{"pid", pid},
                        {"endpoint", std::string(endpoint)},
                        {"state", "active"},
                        {"sound", sound_json(sound)}});
}

Err set_default_render(std::string_view id) {
    bool found = false;
    const Err io = change_audio([&](Json& a) {
        if (!a.contains("render") || !a["render"].is_array()) return;
        for (auto& e : a["render"])
            if (e.is_object() && qvplat::ascii_iequal(str_of(e, "id"), id)) found = true;
        // The id is looked up before anything is written, so an unknown one leaves the present
        // defaults alone.
        if (!found) return;
        // Each endpoint gets a plain boolean in place of any role list, so the chosen one takes
        // all three roles and the others lose theirs.
        for (auto& e : a["render"])
            if (e.is_object()) e["default"] = qvplat::ascii_iequal(str_of(e, "id"), id);
    });
    if (io != Err::ok) return io;
    return found ? Err::ok : Err::file_not_found;
}

// Searches the render and capture lists and does not stop at the first match, so every endpoint
// with this id gets the state.
Err set_endpoint_state(std::string_view id, std::string_view state) {
    bool found = false;
    const Err io = change_audio([&](Json& a) {
        for (const char* list : {"render", "capture"}) {
            if (!a.contains(list) || !a[list].is_array()) continue;
            for (auto& e : a[list])
                if (e.is_object() && qvplat::ascii_iequal(str_of(e, "id"), id)) {
                    e["state"] = std::string(state);
                    found = true;
                }
        }
    });
    if (io != Err::ok) return io;
    return found ? Err::ok : Err::file_not_found;
}

}  // namespace qvplat::sim
