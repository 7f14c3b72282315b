#pragma once
// What the sound check's clip state needs of the player that plays a clip
// once on this PC's default playback device.
#include <array>
#include <cstdint>
#include <memory>

namespace qvsoundplay {

// Five seconds of 48 kHz stereo 16-bit little-endian PCM, filled in 32 parts.
struct Clip {
    static constexpr std::size_t bytes = 960000;
    std::array<std::uint8_t, bytes> pcm{};
};

// Player states.
inline constexpr int player_not_started = 0;
inline constexpr int player_playing = 1;
inline constexpr int player_played = 2;
inline constexpr int player_stopped = 3;  // a stop request, the deadline, or no job
inline constexpr int player_failed = 4;

class Player {
public:
    virtual ~Player() = default;
    // Starts playing the clip until the end or the deadline (monotonic ms).
    virtual bool play(std::shared_ptr<const Clip> clip, std::int64_t deadline) = 0;
    virtual void set_deadline(std::int64_t deadline) = 0;
    virtual int state() = 0;
    virtual void stop() = 0;
};

}  // namespace qvsoundplay

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qvsoundplay {

// Plays a clip once on the default playback device, each playback on a render
// thread of its own. A job whose thread is stuck before rendering (inside the
// device) is left to finish by itself; until it does, play refuses.
class WasapiPlayer final : public Player {
public:
    // Monotonic milliseconds, the clock deadlines are given in.
    using Clock = std::int64_t (*)();
    explicit WasapiPlayer(Clock now_ms = nullptr);
    ~WasapiPlayer() override;
    WasapiPlayer(const WasapiPlayer&) = delete;
    WasapiPlayer& operator=(const WasapiPlayer&) = delete;

    bool play(std::shared_ptr<const Clip> clip, std::int64_t deadline) override;
    void set_deadline(std::int64_t deadline) override;
    int state() override;
    void stop() override;

    struct Job {
        std::mutex mu;
        std::condition_variable cv;
        std::shared_ptr<const Clip> clip;
        std::atomic<std::int64_t> deadline{0};
        std::atomic<int> state{player_not_started};
        std::atomic<bool> finished{false};
        bool stop_requested = false;  // under mu
        bool started = false;         // under mu: rendering has begun
    };

private:
    static void render(const std::shared_ptr<Job>& job, Clock now_ms);

    Clock now_ms_;
    std::shared_ptr<Job> job_;
    std::shared_ptr<Job> previous_;
    std::thread thread_;
};

}  // namespace qvsoundplay
