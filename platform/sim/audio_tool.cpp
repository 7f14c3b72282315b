/*
 * Answers quorvane-sim's commands that begin with "audio". The bare command prints the endpoints
 * from audio_model() and then the sessions from sound_sessions(), while the others check their
 * arguments and pass one change to a setter of the model. Endpoint commands are matched before the
 * session ones because their ID is text, whereas the session ones need a numeric PID and a third
 * word. Wrong arguments end the call before a setter runs, and done() turns a setter's result into
 * the exit code.
 */
#include "platform/sim/audio_tool.h"

#include <cstdio>
#include <cstdlib>

#include "platform/audio/sound_capture.h"
#include "platform/sim/audio_model.h"

namespace qvplat::sim {

const char* const audio_tool_usage =
    "  audio                          sound endpoints and sessions\n"
    "  audio-unplug ID | audio-plug ID | audio-disable ID | audio-default ID\n"
    "  audio-volume PID 0..1 | audio-mute PID on|off | audio-session PID start|stop\n";

namespace {

bool parse_pid(const std::string& s, std::uint32_t& pid) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 10);
    // The empty test is needed because strtoul gives 0 for "" and leaves end on the terminator,
    // which would pass as pid 0. Where unsigned long has 64 bits, the range test keeps the cast
    // from turning 4294967296 into 0.
    if (s.empty() || *end != '\0' || v > 0xFFFFFFFFUL) return false;
    pid = static_cast<std::uint32_t>(v);
    return true;
}

int done(Err e, const std::string& what) {
    if (e == Err::ok) return 0;
    std::fprintf(stderr, "quorvane-sim: %s failed (%u)\n", what.c_str(), static_cast<unsigned>(e));
    return 1;
}

}  // namespace

int audio_tool_command(const std::vector<std::string>& args, bool& handled) {
    handled = false;
    if (args.empty()) return 2;
    const std::string& cmd = args[0];
    // Tests the prefix alone, so an unknown word such as "audio-foo" counts as handled too and
    // ends in 2.
    if (cmd.rfind("audio", 0) != 0) return 2;
    handled = true;
    if (cmd == "audio") {
        const auto m = audio_model();
        std::printf("playback endpoints:\n");
        for (auto& e : m->render)
            std::printf("  %s  %s  %s%s\n", e.id.c_str(), e.name.empty() ? "(no name)" : e.name.c_str(), e.state.c_str(),
                        e.is_default("console") ? "  default" : "");
        std::printf("capture endpoints:\n");
        for (auto& e : m->capture)
            std::printf("  %s  %s  %s\n", e.id.c_str(), e.name.empty() ? "(no name)" : e.name.c_str(), e.state.c_str());
        std::vector<SoundSession> sessions;
        if (sound_sessions(sessions) != hr_ok) return 1;
        std::printf("sessions:\n");
        for (auto& s : sessions)
            std::printf("  pid %u  %s  volume %.2f%s  peak %.4f  %s\n", s.pid, s.state.c_str(), s.volume, s.muted ? " muted" : "",
                        s.peak, s.endpoint.c_str());
        return 0;
    }
    if (args.size() < 2) return 2;
    if (cmd == "audio-unplug") return done(set_endpoint_state(args[1], "unplugged"), cmd);
    // "active" is written whatever the state was, so this also brings back an endpoint that
    // audio-disable turned off.
    if (cmd == "audio-plug") return done(set_endpoint_state(args[1], "active"), cmd);
    if (cmd == "audio-disable") return done(set_endpoint_state(args[1], "disabled"), cmd);
    if (cmd == "audio-default") return done(set_default_render(args[1]), cmd);
    std::uint32_t pid = 0;
    if (args.size() < 3 || !parse_pid(args[1], pid)) return 2;
    if (cmd == "audio-volume") {
        char* end = nullptr;
        const double v = std::strtod(args[2].c_str(), &end);
        // The negated range also turns away NaN, which strtod reads from "nan" and which fails
        // both comparisons.
        if (*end != '\0' || !(v >= 0.0 && v <= 1.0)) return 2;
        return done(set_session_volume(pid, v), cmd);
    }
    if (cmd == "audio-mute" && (args[2] == "on" || args[2] == "off")) return done(set_session_mute(pid, args[2] == "on"), cmd);
    if (cmd == "audio-session" && (args[2] == "start" || args[2] == "stop"))
        return done(set_session_state(pid, args[2] == "start" ? "active" : "inactive"), cmd);
    return 2;
}

}  // namespace qvplat::sim
