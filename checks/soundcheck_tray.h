#pragma once
// The sound check's manager in the tray: which page owns the clip, the clip
// itself, the worker threads and the facts about the Sender it is judged by.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "checks/clip_state.h"
#include "link/pairing.h"
#include "remote/edit_link.h"

namespace qvsoundplay {

inline constexpr std::size_t closed_pages_max = 32;
inline constexpr std::int64_t closed_page_ms = 120000;
inline constexpr std::int64_t monitor_every_ms = 150;

class Tray {
public:
    struct Hooks {
        std::function<SoundcheckSnapshot()> take_snapshot;  // valid only when the main lock was free
        std::function<std::int64_t()> now_ms;                // monotonic milliseconds
        // The network side of one clip (capture, download, lease loop); returns
        // when the clip is no longer current or the lease is lost.
        std::function<void(Tray&, std::uint64_t token, const std::string& page, const std::string& kid)>
            capture_and_lease;
        // The pairing file's pairing (the caller wipes its secret).
        std::function<qvlink::Pairing()> read_pairing;
        // Starts sending again with a Start body (the tray's own /api/start).
        std::function<void(const std::string& body)> start_sending;
        // The edit link to the Streaming PC, over a pairing provider.
        std::function<std::unique_ptr<qvedplay::Link>(qvedplay::QvLink::PairingProvider)> make_link;
    };
    Tray(Hooks hooks, Player* player);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    bool begin(const std::string& page, const SoundcheckSnapshot& snapshot);
    void close_page(const std::string& page);
    bool page_play(const std::string& page, const SoundcheckSnapshot& snapshot);
    std::string soundcheck_json(const std::string& page);
    // A new Start or Stop: a playing clip ends.
    void stop_playback();
    // Go Live, a new pairing, the end of the session: no clip survives.
    void cancel();
    // Idempotent: stops and joins both workers.
    void shutdown();

    // The network side of one clip: capture, download and the lease loop.
    void capture_and_lease(std::uint64_t token, const std::string& page, const std::string& kid);
    // Waits up to wait_ms on the condition, ending early when the clip stops
    // being current; then whether it still is. clip_current: the same test
    // for callers that hold the mutex.
    bool lease_current(std::uint64_t token, int wait_ms);
    bool clip_current(std::uint64_t token);
    // The pairing file's pairing when its key id is kid; else an unpaired one.
    qvlink::Pairing kid_checked_pairing(const std::string& kid);

    // Pause and resume of sending.
    bool may_pause(const std::string& page, const SoundcheckSnapshot& snapshot);
    void note_paused(const std::string& body, const SoundcheckSnapshot& snapshot);
    // The caller holds the tray's main lock and passes what it read under it.
    bool may_resume(bool idle, std::uint64_t stop_count, std::int64_t stop_gen);
    void restore_pause(std::int64_t stop_gen, std::uint64_t stop_count);
    // One resume step: restarts sending once the clip no longer needs the silence.
    void resume_check(bool health_ok, bool not_allowed, const Lease& lease);
    // The resume loop after the clip's lease loop ended, with a link of its own.
    void finish_resume(const std::string& kid);

    // For the capture side: the mutex guards everything below it.
    std::mutex mu;
    std::condition_variable cv;
    ClipState clip;
    bool stopping = false;
    std::uint64_t token = 0;
    std::int64_t last_confirmation = 0;
    std::string current_page;
    SoundcheckSnapshot facts;
    std::string resume_body;
    std::string resume_kid;
    SoundcheckSnapshot resume_guard;  // the four facts right after the sound check's Stop
    Lease resume_lease;               // the capture lease when the Stop was made
    std::int64_t resume_wait_start = -1;
    SoundcheckSnapshot pause_record;
    bool paused = false;
    bool resuming = false;

private:
    std::unique_ptr<qvedplay::Link> link_for(const std::string& kid);
    struct Closed {
        std::string page;
        std::int64_t expiry;
    };
    bool active() const;
    void capture_worker();
    void monitor();

    Hooks hooks_;
    std::deque<Closed> closed_;
    std::thread capture_thread_;
    std::thread monitor_thread_;
    bool shut_ = false;
};

// What the pause needs of the tray, read in one holding of its main lock.
struct TrayFacts {
    bool restartable = false;  // the spawn ledger may repeat the current Sender's Start
    SoundcheckSnapshot snapshot;
    std::string last_start_body;
    std::uint64_t stop_count = 0;
    std::uint64_t spawns = 0;
    std::string tray_run;
};
struct PauseEnv {
    // Runs fn with the facts, under the tray's main lock.
    std::function<void(const std::function<void(const TrayFacts&)>& fn)> under_main_lock;
    // The tray's own POST /api/stop with a body; its status.
    std::function<int(const std::string& body)> stop;
    // Keeps the pause across a tray restart ("soundcheck-paused.txt").
    std::function<void(std::int64_t stop_gen)> save;
};

// The page API: method, the op after /api/edit/soundcheck/, the body.
std::string soundcheck_api(Tray& tray, std::string_view method, std::string_view op, std::string_view body,
                           int& status, const std::function<SoundcheckSnapshot()>& snapshot,
                           const PauseEnv& pause = {});
// The pause operation: stops sending through the tray's own Stop and
// remembers how to start again.
std::string soundcheck_pause(Tray& tray, const std::string& page, int& status, const PauseEnv& env);
// {"op":"sc-<page24>-<stops>","stop_gen":<stops>,"tray_run":"<run>","expect":<spawns>}
std::string soundcheck_stop_text(const std::string& page, std::uint64_t stops, const std::string& tray_run,
                                 std::uint64_t spawns);
// The last Start body without its stop generation, run id and camera
// members, with the Stop count after the pause and the run id appended.
std::string resume_start_body(std::string_view last_start, std::uint64_t stops_after, const std::string& tray_run);
// "<stop generation> <ms since 1601>\n"
std::string soundcheck_paused_text(std::int64_t stop_gen, std::uint64_t time_ms);
// Writes that line whole to `path`; a failure is logged.
bool write_soundcheck_paused(const std::filesystem::path& path, std::int64_t stop_gen, std::uint64_t time_ms);
// The page id of a body that is exactly {"page":"<32 lower-case hex>"}; "" otherwise.
std::string soundcheck_page_of(std::string_view body);

}  // namespace qvsoundplay
