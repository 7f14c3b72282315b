/*
 * Plays each clip on its own render thread, which handles the audio device from open to close. The
 * player and the thread share a job: stop requests and deadlines go in through it, and the
 * playback state and the finished mark come out. Slow device calls therefore stay off the caller's
 * thread, except that stop waits for a thread that has begun rendering.
 */
#include "checks/clip_player.h"

#include <algorithm>
#include <system_error>

#include "platform/audio/com_scope.h"
#include "platform/audio/pcm_render.h"
#include "platform/system/clock.h"
#include "platform/process/thread_start.h"

namespace qvsoundplay {
namespace {

// A frame is two 16-bit samples, 4 bytes, so 960000 bytes make 240000 frames.
constexpr std::uint32_t clip_frames = Clip::bytes / 4;  // 240000
constexpr std::uint32_t queue_limit_max = 2400;         // 50 ms ahead at most
constexpr std::int64_t buffer_hns = 1000000;           // 100 ms

std::int64_t tick_ms() { return static_cast<std::int64_t>(qvplat::tick_count_ms()); }

}  // namespace

WasapiPlayer::WasapiPlayer(Clock now_ms) : now_ms_(now_ms ? now_ms : tick_ms) {}

WasapiPlayer::~WasapiPlayer() {
    // stop has to run first: it joins or detaches the thread, and destroying a std::thread that is
    // still joinable would end the process.
    stop();
    job_.reset();
    previous_.reset();
}

bool WasapiPlayer::play(std::shared_ptr<const Clip> clip, std::int64_t deadline) {
    stop();
    // A new job is made only when the thread let go earlier has finished, so at most one such
    // thread exists at a time.
    if (previous_ && !previous_->finished.load()) return false;
    previous_.reset();
    auto job = std::make_shared<Job>();
    job->clip = std::move(clip);
    job->deadline.store(deadline);
    try {
        // The thread gets its own share of the job and a copy of the clock, but no pointer to the
        // player, so it may outlive it.
        thread_ = qvplat::start_thread("qv-sndchk-play", [job, clock = now_ms_] { render(job, clock); });
    } catch (const std::system_error&) {
        // No render thread: the job is forgotten and the caller refuses.
        return false;
    }
    job_ = std::move(job);
    return true;
}

void WasapiPlayer::set_deadline(std::int64_t deadline) {
    if (job_) job_->deadline.store(deadline);
}

int WasapiPlayer::state() { return job_ ? job_->state.load() : player_stopped; }

void WasapiPlayer::stop() {
    if (!job_) return;
    bool started = false;
    {
        // The render thread checks the request and sets started under this same lock. It therefore
        // either sees the stop before the device starts, or is known to be rendering and can be
        // joined.
        std::lock_guard<std::mutex> lock(job_->mu);
        job_->stop_requested = true;
        started = job_->started;
    }
    job_->cv.notify_all();
    if (started || job_->finished.load()) {
        if (thread_.joinable()) thread_.join();
    } else {
        // Still opening the device: let it end by itself.
        if (thread_.joinable()) thread_.detach();
        previous_ = job_;
    }
    job_.reset();
}

void WasapiPlayer::render(const std::shared_ptr<Job>& job, Clock now_ms) {
    // Failure is the default, so each early return below reports player_failed without setting it.
    int result = player_failed;
    {
        qvplat::ComScope com;
        if (com.ok()) {
            qvplat::PcmRender dev;
            const std::uint8_t* pcm = job->clip ? job->clip->pcm.data() : nullptr;
            std::uint32_t done = 0;  // frames queued so far
            auto fill = [&](std::uint32_t room) {
                const std::uint32_t n = std::min(clip_frames - done, room);
                if (n == 0) return true;
                if (dev.write(pcm + static_cast<std::size_t>(done) * 4, n) != qvplat::hr_ok) return false;
                done += n;
                return true;
            };
            [&] {
                if (pcm == nullptr || dev.open_default() != qvplat::hr_ok ||
                    dev.initialize(buffer_hns) != qvplat::hr_ok || dev.buffer_frames() == 0)
                    return;
                const std::uint32_t limit = std::min(dev.buffer_frames(), queue_limit_max);
                if (!fill(limit)) return;
                std::unique_lock<std::mutex> lock(job->mu);
                // Opening the device may have taken long, so the stop request and the deadline are
                // checked once more before any sound is heard.
                if (job->stop_requested || now_ms() >= job->deadline.load()) {
                    result = player_stopped;
                    return;
                }
                if (dev.start() != qvplat::hr_ok) return;
                job->started = true;
                job->state.store(player_playing);
                while (true) {
                    if (job->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return job->stop_requested; })) {
                        result = player_stopped;
                        break;
                    }
                    // The device and the clock are used without the lock, so stop can post its
                    // request meanwhile. The lock is taken again for the next wait, which needs it
                    // held.
                    lock.unlock();
                    if (now_ms() >= job->deadline.load()) {
                        result = player_stopped;
                        lock.lock();
                        break;
                    }
                    std::uint32_t padding = 0;
                    bool ok = dev.padding(padding) == qvplat::hr_ok;
                    // Having queued every frame is not enough, as the last ones may still be
                    // waiting in the device.
                    if (ok && done == clip_frames && padding == 0) {
                        result = player_played;  // every frame queued, and the device drained
                        lock.lock();
                        break;
                    }
                    // Tops the queue up to the limit: with a limit of 2400 and 1920 frames still
                    // waiting, up to 480 are written.
                    if (ok && padding < limit && done < clip_frames) ok = fill(limit - padding);
                    lock.lock();
                    if (!ok) break;  // player_failed
                }
            }();
            dev.stop();
            dev.reset();
            dev.close();
        }
    }
    // The clip is let go and the state stored before finished is set, so whoever sees finished
    // also sees the final state.
    job->clip.reset();
    job->state.store(result);
    job->finished.store(true);
}

}  // namespace qvsoundplay
