/*
 * Serves the sound meters from a cached tool answer that a detached thread refreshes. A request
 * first looks for a reason to pause, then picks the program to measure, then takes the probe lock,
 * starts a probe if one is due and replies from what the cache holds. The probe runs the tool
 * unlocked and takes the lock just to store the answer, so requests do not wait for the tool.
 */
#include "tray/sound/local_levels.h"

#include <mutex>

#include "capture/validators.h"
#include "common/json/json_quote.h"
#include "common/text/text_parse.h"
#include "platform/process/thread_start.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/prefs/setup_prefs.h"
#include "tray/sound/sound_env.h"

namespace qv {

namespace {

struct LocalLevelProbe {
    std::mutex lock;
    std::string cached;
    // Set under the lock before the thread starts, so two requests cannot both start a probe.
    bool running = false;
    // 0 means none has finished yet, which lets the first probe start at once.
    std::uint64_t last_finish = 0;
};

LocalLevelProbe& probe() {
    static LocalLevelProbe p;
    return p;
}

bool start_probe_thread(const std::string& program) {
    return qvplat::start_detached_thread("local-levels", [program] { local_level_probe(program); });
}

ProbeStarter g_starter = nullptr;

}  // namespace

// The length counts both braces: at 0 and 399 they give 400, which passes, and at 0 and 400 they
// give 401, which returns empty.
std::string level_answer_span(std::string_view text) {
    const std::size_t lb = text.find('{');
    const std::size_t rb = text.rfind('}');
    if (lb == std::string_view::npos || rb == std::string_view::npos || rb < lb || rb - lb + 1 > 400) return {};
    return std::string(text.substr(lb, rb - lb + 1));
}

void local_level_probe(const std::string& program) {
    SoundEnv& env = sound_env();
    std::string answer = level_answer_span(env.run_tool({"--local-levels", program}));
    LocalLevelProbe& p = probe();
    std::lock_guard guard(p.lock);
    p.cached = std::move(answer);
    p.last_finish = env.tick();
    p.running = false;
}

std::string local_levels_api() {
    SoundEnv& env = sound_env();
    const char* reason = nullptr;
    const Liveness live = env.liveness();
    // An unknown sender counts as sending, so the meters stay paused in doubt.
    if (live == Liveness::alive || live == Liveness::unknown)
        reason = "sending";
    else if (!env.inspection_allowed())
        reason = "anticheat";
    else if (env.game_in_front())
        reason = "game";
    else if (env.previews_held())
        reason = "sending";
    LocalLevelProbe& p = probe();
    if (reason) {
        std::lock_guard guard(p.lock);
        p.cached.clear();
        return std::string("{\"paused\":\"") + reason + "\"}";
    }

    std::string program;
    {
        // The main lock ends with this block, before the probe lock is taken.
        MainLock main;
        program = setup_prefs().audio_exclude_exe;
    }
    if (program.empty()) program = "Spotify.exe";
    if (!is_exe_name(program) || qvcap::is_not_game_program(program)) program = "-";

    std::lock_guard guard(p.lock);
    const std::uint64_t now = env.tick();
    if (!p.running && (p.last_finish == 0 || now >= p.last_finish + 500)) {
        p.running = true;
        const ProbeStarter start = g_starter ? g_starter : &start_probe_thread;
        // A probe that cannot start must not leave the flag set, or none would ever run again.
        if (!start(program)) p.running = false;
    }
    if (p.cached.empty()) return "{\"state\":\"starting\"}";
    // Under three bytes the answer is {}, where the splice below would leave a comma with no
    // member after it.
    if (p.cached.size() < 3) return p.cached;
    return "{\"music\":\"" + json_escape_drop_ctl(program == "-" ? std::string() : program) + "\"," +
           p.cached.substr(1);
}

void set_probe_starter_for_test(ProbeStarter starter) { g_starter = starter; }

void reset_local_levels_for_test() {
    LocalLevelProbe& p = probe();
    std::lock_guard guard(p.lock);
    p.cached.clear();
    p.running = false;
    p.last_finish = 0;
}

bool local_level_probe_running() {
    LocalLevelProbe& p = probe();
    std::lock_guard guard(p.lock);
    return p.running;
}

}  // namespace qv
