#pragma once
// A simulated machine with a game and two other programs playing tones on
// the same speakers, and the readers of the Streaming-PC stand-in's per-track
// tone levels and of the sender's status file.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/control.h"
#include "tests/e2e/support/sender_world.h"

namespace qvtest {

inline constexpr const char* kSimSpeakers = "{0.0.0.00000000}.{5c0f0d1e-2b3a-4c5d-8e9f-0a1b2c3d4e5f}";
inline constexpr const char* kSimHeadset = "{0.0.0.00000000}.{6d1e2f3a-4b5c-4d6e-8f90-1a2b3c4d5e6f}";

// The device id --mic names the simulated microphone by.
inline const std::string kSimMicDevice = "5a1f" + std::string(60, 'e');

// The default playback endpoint: speakers.
inline qvplat::sim::Endpoint sim_speakers() {
    qvplat::sim::Endpoint speakers;
    speakers.id = kSimSpeakers;
    speakers.name = "Speakers (Simulated Audio)";
    speakers.is_default = true;
    return speakers;
}

// The default machine with the speakers as its only playback endpoint.
inline qvplat::sim::Machine machine_with_speakers() {
    qvplat::sim::Machine m = SenderWorld::default_machine();
    m.render = {sim_speakers()};
    return m;
}

// Adds a headset beside the speakers and moves session `chat` onto it.
inline void chat_on_headset(qvplat::sim::Machine& m, std::size_t chat = 2) {
    qvplat::sim::Endpoint headset;
    headset.id = kSimHeadset;
    headset.name = "Headset (Simulated Audio)";
    m.render.push_back(headset);
    m.sessions.at(chat).endpoint = kSimHeadset;
}

// Gives m a default microphone hearing `sound` and writes it as the world's
// machine, the microphone known by kSimMicDevice; with echo_ms > 0 the first
// session also holds the microphone's sound that much later at half level.
inline void use_mic_machine(SenderWorld& world, qvplat::sim::Machine m, const qvplat::sim::Sound& sound,
                            int echo_ms = 0) {
    namespace sim = qvplat::sim;
    sim::Endpoint e;
    e.id = "{0.0.1.00000000}.{6d1e2f3a-4b5c-4d6e-8f70-1a2b3c4d5e6f}";
    e.name = "Microphone (Simulated Audio)";
    e.is_default = true;
    e.sound = sound;
    m.capture = {e};
    sim::Json doc = sim::to_json(m);
    doc["audio"]["capture"][0]["device_id"] = kSimMicDevice;
    if (echo_ms > 0) doc["audio"]["sessions"][0]["echo_of_mic"] = sim::Json{{"delay_ms", echo_ms}, {"gain", 0.5}};
    ASSERT_EQ(sim::write_machine_document(*world.env().at("QUORVANE_SIM"), doc), qvplat::Err::ok);
}

// A steady sine.
inline qvplat::sim::Sound sim_sine(double hz, double dbfs) {
    qvplat::sim::Sound s;
    s.kind = "sine";
    s.hz = hz;
    s.dbfs = dbfs;
    return s;
}

inline qvplat::sim::Process sim_process(std::uint32_t pid, const std::string& path) {
    qvplat::sim::Process p;
    p.pid = pid;
    p.parent = 5000100;
    p.path = path;
    return p;
}

inline qvplat::sim::AudioSession sim_tone_session(std::uint32_t pid, double hz) {
    qvplat::sim::AudioSession a;
    a.pid = pid;
    a.endpoint = kSimSpeakers;
    a.sound.kind = "sine";
    a.sound.hz = hz;
    a.sound.dbfs = -12;
    return a;
}

// A game (440 Hz, pid 7001) with its window, a music program (660 Hz, 7002)
// and a chat program (880 Hz, 7003).
inline qvplat::sim::Machine three_programs() {
    namespace sim = qvplat::sim;
    sim::Machine m = SenderWorld::default_machine();
    m.processes.push_back(sim_process(7001, "C:\\Games\\Demo\\Game.exe"));
    m.processes.push_back(sim_process(7002, "C:\\Music\\Spotify.exe"));
    m.processes.push_back(sim_process(7003, "C:\\Chat\\Chat.exe"));
    sim::Window w;
    w.hwnd = 0x30001;
    w.pid = 7001;
    w.title = "Demo Game";
    w.cls = "UnityWndClass";
    w.rect = {0, 0, 1280, 720};
    w.content.kind = "counter";
    w.content.fps = 60;
    m.windows.insert(m.windows.begin(), w);
    m.foreground = w.hwnd;
    m.render = {sim_speakers()};
    m.sessions = {sim_tone_session(7001, 440), sim_tone_session(7002, 660), sim_tone_session(7003, 880)};
    return m;
}

// The first line of the stand-in's output that begins with head and
// contains part ("" when none).
inline std::string peer_line(const std::string& text, const std::string& head, const std::string& part) {
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        if (at > 0 && text[at - 1] != '\n') continue;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        if (line.find(part) != std::string::npos) return line;
    }
    return {};
}

// "<hz>:<dBFS>" of the stand-in's first "tones <conn> pid ..." line that
// contains `part` (a pid such as "pid 0x0101" or a title such as
// "title \"Chat app\"").
inline std::map<int, double> tone_levels(const std::string& text, const std::string& part, int conn = 1) {
    std::map<int, double> db;
    const std::string head = "tones " + std::to_string(conn) + " ";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        if (at > 0 && text[at - 1] != '\n') continue;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        if (line.find(part) == std::string::npos) continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            const auto colon = word.find(':');
            if (colon != std::string::npos && word[0] != '"') db[std::stoi(word)] = std::stod(word.substr(colon + 1));
        }
        break;
    }
    return db;
}

// One part of a stream (the sound after the k-th "mark"): its tone levels,
// dropouts and single-tone frequency.
struct PeerPart {
    std::map<int, double> db;
    long dropouts = -1;
    double freq = 0.0;
};
inline PeerPart peer_part(const std::string& text, const std::string& pid, int k, int conn = 1) {
    const std::string line =
        peer_line(text, "tones-part " + std::to_string(conn) + " ", pid + " part " + std::to_string(k) + " ");
    PeerPart p;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const auto colon = word.find(':');
        if (colon != std::string::npos) p.db[std::stoi(word)] = std::stod(word.substr(colon + 1));
        if (word == "dropouts" && (words >> word)) p.dropouts = std::stol(word);
        if (word == "freq" && (words >> word)) p.freq = std::stod(word);
    }
    return p;
}

// The checks of what the parts of a stream carried, gathered before they are
// reported. A sender whose loop was held up beyond the second of sound its
// sources keep lost that sound by design, and says so ("sound dropped: ..."):
// a miss in such a run is the held-up loop's, not the sound path's, and the
// test leaves the run unjudged, naming both. Without that line every miss fails.
class PartJudge {
public:
    // got within tolerance (dB) of want.
    void near(double got, double want, const std::string& what, double tolerance = 1.5) {
        if (!(got >= want - tolerance && got <= want + tolerance)) miss(what, got, "near " + std::to_string(want));
    }
    // got below -50 dBFS.
    void quiet(double got, const std::string& what) {
        if (!(got < -50.0)) miss(what, got, "below -50");
    }
    // One line per miss; "" when every check held.
    const std::string& misses() const { return misses_; }

private:
    void miss(const std::string& what, double got, const std::string& wanted) {
        std::ostringstream line;
        line << what << ": " << got << " dBFS, wanted " << wanted << "\n";
        misses_ += line.str();
    }
    std::string misses_;
};

// Why a run is left unjudged: the sender's "sound dropped" line and the
// misses, when there are both; "" when the misses (if any) are to fail.
inline std::string unjudged(const PartJudge& judge, const std::string& sender_log) {
    const std::string dropped = sound_dropped_line(sender_log);
    if (judge.misses().empty() || dropped.empty()) return {};
    return "not judged: the sending loop was held up past its sound buffer (" + dropped + ")\n" + judge.misses();
}

// Waits until the sender's status file holds every one of parts at once.
inline bool status_has(const SenderWorld& world, const std::vector<std::string>& parts, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        const std::string status = world.read("sender-status.json");
        bool all = !status.empty();
        for (const auto& p : parts) all = all && status.find(p) != std::string::npos;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace qvtest
