#pragma once
// The sound check's manager in the tray: which page owns the clip, the clip
// itself, the worker threads and the facts about the Sender it is judged by.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "checks/clip_state.h"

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

private:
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

// The page API: method, the op after /api/edit/soundcheck/, the body.
std::string soundcheck_api(Tray& tray, std::string_view method, std::string_view op, std::string_view body,
                           int& status, const std::function<SoundcheckSnapshot()>& snapshot);
// The page id of a body that is exactly {"page":"<32 lower-case hex>"}; "" otherwise.
std::string soundcheck_page_of(std::string_view body);

}  // namespace qvsoundplay
