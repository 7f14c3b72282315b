/*
 * Turns the polled state of anti-cheat services into changes of the shared blocked flag. Stopping
 * and unblocking are done once per change, while app sound is refreshed on every pass. Within a
 * pass, the unblocking branch raises reattach and the last step consumes it to start the game
 * sound again.
 */
#include "capture/anticheat_watcher.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "capture/anticheat.h"

namespace qvcap {

void anticheat_watch_pass(AntiCheatWatch& w) {
    if (w.game_mode && w.blocked != nullptr) {
        if (anticheat_safe_active() || anticheat_probe() != 0) {
            // exchange gives the previous value, so the callbacks and the message run only on the
            // change from 0 to 1.
            if (w.blocked->exchange(1) == 0) {
                if (w.stop_game_sound) w.stop_game_sound();
                if (w.stop_app_sounds) w.stop_app_sounds();
                std::printf(
                    "an anti-cheat service is running (or can't be checked): game sound, app sound and window "
                    "capture stopped until it is closed\n");
                std::fflush(stdout);
            }
        } else if (w.blocked->exchange(0) != 0) {
            if (w.reattach) w.reattach->store(1);
            std::printf("anti-cheat services stopped: window capture and game sound may re-attach\n");
            std::fflush(stdout);
        }
    }
    if (w.refresh_app_sound) w.refresh_app_sound();
    // The exchange takes the request even while blocked is set; unblocking later raises a new one.
    if (w.reattach != nullptr && w.reattach->exchange(0) != 0) {
        if (w.blocked == nullptr || w.blocked->load() == 0) {
            if (w.start_game_sound) w.start_game_sound(w.game_pid ? w.game_pid->load() : 0);
        }
    }
}

void anticheat_watcher(AntiCheatWatch& w) {
    auto stopped = [&] { return w.stop != nullptr && w.stop->load(); };
    while (!stopped()) {
        anticheat_watch_pass(w);
        for (int i = 0; i < 50 && !stopped(); ++i) {
            if (w.sleep_step)
                w.sleep_step();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace qvcap
