/*
 * Holds the one table of services the sound code calls, filled with the real ones on first use,
 * and the device change count. Callers share the table by reference and nothing here locks it, so
 * entries should be replaced before other threads use them. A reset assigns over it in place, so
 * references already held stay valid.
 */
#include "tray/sound/sound_env.h"

#include <atomic>

#include "capture/anticheat.h"
#include "capture/game_window.h"
#include "common/process/child_process.h"
#include "common/files/data_folder.h"
#include "platform/system/clock.h"
#include "platform/process/own_exe.h"
#include "tray/supervise/liveness.h"
#include "tray/preview/preview_host.h"

namespace qv {

namespace {

SoundEnv real_env() {
    SoundEnv e;
    e.inspection_allowed = [] { return qvcap::process_inspection_allowed(); };
    e.snapshot = [](std::vector<qvplat::ProcessEntry>& out) {
        return qvplat::process_snapshot(out) == qvplat::Err::ok;
    };
    e.folder = [] { return data_folder(); };
    e.run_tool = [](const std::vector<std::string>& args) {
        // The path of this executable goes first, so callers pass the arguments alone.
        std::vector<std::string> argv{qvplat::own_exe_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_capture_output(argv);
    };
    e.liveness = [] { return sender_liveness(); };
    e.sender_status = [] { return read_sender_status(); };
    e.status_fresh = [](const std::string& status, bool alive) { return sender_status_fresh(status, alive); };
    e.game_in_front = [] { return qvcap::game_window_in_front(); };
    e.tick = [] { return qvplat::tick_count_ms(); };
    e.previews_held = [] {
        qvpvhost::PreviewHost& host = qvpvhost::preview_host();
        // One lock covers both flags, so they are read as a pair.
        const auto lock = host.lock();
        return host.shared().held || host.shared().shutting_down;
    };
    return e;
}

std::atomic<std::uint32_t> g_watch_count{0};

}  // namespace

SoundEnv& sound_env() {
    static SoundEnv env = real_env();
    return env;
}

void reset_sound_env() { sound_env() = real_env(); }

std::uint32_t endpoint_watch_count() { return g_watch_count.load(); }
void set_endpoint_watch_count(std::uint32_t count) { g_watch_count.store(count); }

}  // namespace qv
