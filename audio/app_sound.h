#pragma once
// A sound set: one capture thread and one SoundSource per process, mixed by
// the set's own Mixer, restarted wholesale with a new process list.
// Lock order: the control lock, then the mixer's lock or a status lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "audio/sound_capture.h"

namespace qvaudio {

class AppSound {
public:
    explicit AppSound(std::string name = {}, CaptureEnv* env = nullptr);
    ~AppSound();
    AppSound(const AppSound&) = delete;
    AppSound& operator=(const AppSound&) = delete;

    // Stops the old threads, drops the old sources and texts, and starts one
    // capture of `kind` per process id; only the first may fall back to a
    // device. Endpoint kinds and "system" capture no process: pass {0}.
    void start(const std::string& kind, const std::vector<std::uint32_t>& pids, bool allow_device_fallback);
    void stop();
    // Sets the stop flag and joins every thread; the caller holds the control lock.
    void join_all();
    // "not running", the first text, or the first text and " x<N> processes".
    std::string status_text();
    // The first thread's text, empty without threads. Like status_text it
    // never waits for a start or stop in progress.
    std::string latest_status();

    Mixer& mixer() { return mixer_; }
    // An application set: its program's file name, and whether it is refused
    // for now because that program started the game (used by the refresher).
    std::string program;
    bool launched_game = false;
    const std::string& name() const { return name_; }
    std::vector<std::uint32_t> pids();
    // Replaces the stored process list without touching the threads.
    void set_pids(const std::vector<std::uint32_t>& pids);

private:
    std::string name_;
    CaptureEnv* env_;
    std::mutex control_lock_;
    std::vector<std::uint32_t> pids_;
    Mixer mixer_;
    std::vector<std::unique_ptr<SoundSource>> sources_;
    std::vector<std::thread> threads_;
    std::mutex status_lock_;  // the list of texts; each text has its own lock too
    std::deque<CaptureStatus> status_;
    std::atomic<bool> stop_{false};
};

}  // namespace qvaudio
