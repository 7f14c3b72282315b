#pragma once
// The tray's preview host: runs the preview role as a child process while the
// web app keeps asking for previews, feeds it the go byte and keep-alive
// bytes, and keeps its newest picture per slot, its status words and the
// microphone level for the preview routes.
//
// At most one child is current. Children being stopped wait on the retired
// list until their process has exited, and no new child starts while one is
// there. Previews pause while a sender runs or is being started, while an
// anti-cheat service runs (or cannot be checked) and while the tray shuts
// down.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/preview/pipe_format.h"
#include "platform/process/process.h"

namespace qvpvhost {

// What a child shows.
struct PreviewParams {
    bool screens_on = false;
    int screen_count = 0;     // screens 1..count, at most 8
    std::string camera_id;    // 64 lower-case hex, or empty
    std::string mic_id;       // 64 lower-case hex, or empty
    int width = 320;
    bool operator==(const PreviewParams&) const = default;
    bool wants() const { return screens_on || !camera_id.empty() || !mic_id.empty(); }
};

// The grant that lets a "Show camera" press start a camera preview.
struct PreviewGrant {
    std::string token;        // at most 32 characters
    std::string camera_id;    // at most 72 characters
    std::uint64_t issued = 0; // tick count, ms
    bool in_use = false;
    void clear() { *this = PreviewGrant{}; }
};

// A manual-reset event of one child, created unsignalled.
class StopEvent {
public:
    void set();
    bool is_set();
    // True when set within ms.
    bool wait(int ms);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

// One started preview child, shared by the host and the threads working for
// it. Every close is idempotent; whatever is still open when the last owner
// lets go is closed then.
class Child {
public:
    Child(qvplat::Process process, qvplat::PipeEnd input, qvplat::PipeEnd output);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One write to the child's input; false when it failed or was closed.
    bool write_input(std::string_view bytes);
    void close_input();
    // One read of the child's output (got 0 at its end or after a failure).
    bool read_output(void* buffer, std::size_t size, std::size_t& got);
    void close_output();

    bool exited();
    // Waits up to ms for the process to end.
    bool wait_exit(int ms);
    void terminate(std::uint32_t code);
    int pid() const { return pid_; }

    StopEvent stop_event;
    std::atomic<bool> stopping{false};
    std::atomic<bool> output_ended{false};
    std::atomic<bool> broken{false};
    std::atomic<bool> adopted{false};

    bool ended() { return output_ended.load() || broken.load() || exited(); }

private:
    std::mutex process_lock_;
    qvplat::Process process_;
    int pid_ = 0;
    std::mutex input_lock_;
    qvplat::PipeEnd input_;
    std::atomic<int> output_fd_{-1};
    qvplat::PipeEnd output_;
};

struct PreviewHostHooks {
    // The preview child's program: the argv before "--preview" (default: this
    // executable).
    std::function<std::vector<std::string>()> program;
    // Tick count in ms (deadlines, spawn spacing, levels and grants).
    std::function<std::uint64_t()> tick;
    // Whether a sender runs (its stop event exists, or this tray's child lives).
    std::function<bool()> sender_running;
    // The anti-cheat answer (0 none, 1 a service runs, -1 cannot check),
    // kept about a second unless forced.
    std::function<int(bool force)> anticheat;
};

inline constexpr std::uint64_t preview_deadline_ms = 3000;
inline constexpr std::uint64_t preview_spawn_spacing_ms = 1000;

// The state the routes read, all under the host lock.
struct PreviewShared {
    std::shared_ptr<Child> current;
    PreviewParams running;
    std::vector<std::shared_ptr<Child>> retired;
    PreviewParams wanted;
    std::uint64_t deadline = 0;
    std::uint64_t last_spawn = 0;
    bool spawned_once = false;
    bool spawning = false;
    bool held = false;
    bool shutting_down = false;
    int workers = 0;
    std::map<int, std::string> frames;    // slots 1-9
    std::map<int, std::string> statuses;  // slots 0-10
    float mic_peak_db = -120.0f;
    bool mic_clip = false;
    std::uint64_t mic_tick = 0;           // 0: none
    PreviewGrant grant;
};

class PreviewHost {
public:
    explicit PreviewHost(PreviewHostHooks hooks = {});
    // Shuts down (stops the child and waits a little for its threads).
    ~PreviewHost();
    PreviewHost(const PreviewHost&) = delete;
    PreviewHost& operator=(const PreviewHost&) = delete;

    // Makes the current child match p (start, keep or replace it) and moves
    // the deadline to now + 3 s.
    void ensure(const PreviewParams& p);
    // Stops the current child and clears the camera grant; forget also
    // resets what is wanted.
    void stop(bool forget);
    // Holds previews for a sender start: true when no child is left.
    bool hold_for_start();
    void release_hold();
    // The tray's exit step; final.
    void shutdown();
    // "sending", "anticheat" or "".
    std::string pause_reason();
    // Held for a sender start, or shutting down (other level meters pause then too).
    bool held_or_shutting_down();

    // The host lock and the state under it.
    std::unique_lock<std::mutex> lock();
    PreviewShared& shared();
    std::uint64_t now() const;

    // Applies one message of the current child (host lock held).
    static void apply(PreviewShared& s, const qvcap::PreviewMessage& m, std::uint64_t now);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The tray's one host, made with the production hooks on first use.
PreviewHost& preview_host();

}  // namespace qvpvhost
