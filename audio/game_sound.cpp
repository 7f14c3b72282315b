/*
 * Decides which processes' sound each capture set records, and starts or stops the sets to match.
 * start_game_sound works from the mode and calls its callbacks unchecked, so use_platform_defaults
 * or the caller must fill them first. refresh_app_sound can be called repeatedly: it compares the
 * program's running process ids with those the set holds and leaves an unchanged set alone.
 */
#include "audio/game_sound.h"

#include <cstdio>

#include "audio/sound_processes.h"
#include "capture/anticheat.h"
#include "platform/process/processes.h"

namespace qvaudio {

std::string path_leaf(const std::string& path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

void use_platform_defaults(GameSoundStarter& s) {
    s.anticheat_holds = [] { return qvcap::anticheat_safe_active() || qvcap::anticheat_probe() != 0; };
    s.image_path = [](std::uint32_t pid) {
        std::string path;
        // In safe mode the test stops before the process is queried. A failed query also clears
        // the path, and start_game_sound then captures the game's pid alone.
        if (qvcap::anticheat_safe_active() || qvplat::process_image_path_of(pid, path) != qvplat::Err::ok) path.clear();
        return path;
    };
    s.print = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    };
}

void start_game_sound(GameSoundStarter& s, std::uint32_t game_pid) {
    if (s.mode == "none" || s.synthetic || !s.game_set) return;
    // The gate is the last operand, so desktop, system and non-window captures start without
    // asking it.
    if (s.window_capture && s.mode != "desktop" && s.mode != "system" && s.anticheat_holds()) {
        s.game_set->stop();
        s.print("game sound not started: an anti-cheat service is running (or can't be checked)\n");
        return;
    }
    std::vector<std::uint32_t> pids{game_pid};
    std::string leaf;
    if (s.mode == "game" && !s.whole_screen && !s.capture_card) {
        const std::string path = s.image_path(game_pid);
        if (!path.empty()) {
            leaf = path_leaf(path);
            for (std::uint32_t id : program_processes(leaf, path)) {
                // A same-named ancestor's tree already holds the game: capturing
                // both would send the game twice.
                if (id != game_pid && !is_ancestor_process(id, game_pid)) pids.push_back(id);
            }
        }
        if (pids.size() > 1) {
            char line[400];
            std::snprintf(line, sizeof line, "game sound from %zu processes of %s\n", pids.size(), leaf.c_str());
            s.print(line);
        }
    }
    // Read once, so the state, the set's mode and the music set agree even if the pid changes
    // during the call.
    const bool keeps = s.mode == "system" && s.keep_off && s.keep_off->exclude_pid.load() != 0;
    if (s.mode == "system" && s.keep_off) {
        const bool named = !s.keep_off->exclude_app_name().empty();
        s.keep_off->exclude_state.store(keeps ? 0 : (s.exclude_watch || named ? 3 : 0));
    }
    s.game_set->start(keeps ? "except" : s.mode, pids, s.mode == "desktop" || s.mode == "system");
    if (s.music_set) {
        // The music set runs only beside an "except" capture, so a restart after the pid returns
        // to 0 also ends it.
        if (keeps)
            s.music_set->start("music", {0}, false);
        else
            s.music_set->stop();
    }
}

void refresh_app_sound(AppRefresher& r) {
    if (r.whole_screen || (r.anticheat_holds && r.anticheat_holds())) return;
    for (AppSound* set : r.apps) {
        if (!set || set->program.empty()) continue;
        const std::vector<std::uint32_t> ids = program_processes(set->program, "");
        bool started_game = false;
        if (r.game_pid != 0)
            for (std::uint32_t id : ids)
                if (is_ancestor_process(id, r.game_pid)) started_game = true;
        // One process above the game is enough to drop the whole set. launched_game limits the
        // stop and the message to the first such round.
        if (started_game) {
            if (!set->launched_game) {
                set->stop();
                set->launched_game = true;
                r.print("app " + set->name() + " started the game: its sound would include the game, so it is NOT sent\n");
            }
            // Empty stored ids make a later round see a difference, so capture starts again once
            // no process of the program is above the game.
            set->set_pids({});
            continue;
        }
        set->launched_game = false;
        if (ids != set->pids()) {
            if (ids.empty())
                set->stop();
            else
                set->start("game", ids, false);
            set->set_pids(ids);
            r.print("app " + set->name() + ": " + (ids.empty() ? "not running" : "capturing") + "\n");
        }
    }
}

}  // namespace qvaudio
