/*
 * Plays queued PCM without a device thread: elapsed time is turned into played frames only when a
 * method calls drain, which moves them from the queue to the WAV file. The calls go open_default,
 * initialize, then start and write; close finishes the file and makes the object ready to be
 * opened again. Nothing here locks, so one thread at a time must use a stream.
 */
#include "platform/audio/pcm_render.h"

#include <atomic>
#include <thread>

#include "platform/fault.h"
#include "platform/process/process.h"
#include "platform/sim/audio_model.h"
#include "platform/sim/control.h"
#include "platform/sim/store.h"

namespace qvplat {
namespace {

std::atomic<std::uint32_t> g_sink_seq{0};

void put_le(std::uint8_t* p, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 44-byte PCM WAV header for `frames` frames of 48 kHz stereo 16-bit.
void wav_header(std::uint8_t h[44], std::uint64_t frames) {
    const auto data = static_cast<std::uint32_t>(frames * PcmRender::block);
    std::copy_n("RIFF", 4, h);
    // The RIFF size leaves out its own first 8 bytes: 480 frames are 1920 data bytes, so this
    // holds 1956.
    put_le(h + 4, 36 + data, 4);
    std::copy_n("WAVEfmt ", 8, h + 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, 2, 2);
    put_le(h + 24, PcmRender::rate, 4);
    put_le(h + 28, PcmRender::rate * PcmRender::block, 4);
    put_le(h + 32, PcmRender::block, 2);
    put_le(h + 34, 16, 2);
    std::copy_n("data", 4, h + 36);
    put_le(h + 40, data, 4);
}

}  // namespace

HResult PcmRender::open_default() {
    // Finishes any earlier stream first, so its file gets its final header before the state is
    // reused.
    close();
    // A device that hangs while it is opened.
    while (fault::armed("audio.render.hang")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto model = sim::audio_model();
    if (!model) return hr_fail;
    const std::string id = model->default_render("multimedia");
    const sim::AudioEndpoint* ep = id.empty() ? nullptr : model->render_endpoint(id);
    if (ep == nullptr) return hr_not_found;
    if (!ep->active()) return hr_device_invalidated;
    if (ep->fail_activate != 0) return ep->fail_activate;
    endpoint_ = ep->id;
    speed_ = ep->render_speed;
    fail_initialize_ = ep->fail_initialize;
    opened_ = true;
    return hr_ok;
}

HResult PcmRender::initialize(std::int64_t buffer_hns) {
    if (!opened_ || initialized_) return hr_fail;
    if (fail_initialize_ != 0) return fail_initialize_;
    if (buffer_hns <= 0) return 0x80070057u;  // invalid argument
    // Rounds up, so the buffer is never shorter than asked: 100001 units are 480.0048 frames and
    // give 481.
    buffer_frames_ = static_cast<std::uint32_t>((rate * static_cast<std::uint64_t>(buffer_hns) + 9999999) / 10000000);
    initialized_ = true;
    if (const auto dir = sim::folder()) {
        std::error_code ec;
        std::filesystem::create_directories(*dir / "render", ec);
        sink_path_ = *dir / "render" /
                     ("render-" + std::to_string(current_process_id()) + "-" +
                      std::to_string(g_sink_seq.fetch_add(1) + 1) + ".wav");
        sink_ = std::fopen(sink_path_.c_str(), "wb");
        if (sink_ != nullptr) {
            std::uint8_t h[44];
            // Holds the place of the header with zero frames; close writes the real sizes over it.
            wav_header(h, 0);
            std::fwrite(h, 1, sizeof h, sink_);
        } else {
            sink_path_.clear();
        }
    }
    return hr_ok;
}

void PcmRender::drain() {
    if (!running_) return;
    const auto now = std::chrono::steady_clock::now();
    // Frames due since the last call, added to the leftover fraction so that frequent calls do not
    // lose time to rounding.
    carry_ += std::chrono::duration<double>(now - last_).count() * rate * speed_;
    last_ = now;
    const auto due = static_cast<std::uint64_t>(carry_);
    const std::uint64_t queued = queue_.size() / block;
    const std::uint64_t n = std::min(due, queued);
    // With 480.6 due and 1000 queued, 480 play and 0.6 is kept. With 300 queued, 300 play and the
    // rest is dropped, so an idle spell is not charged to later frames.
    carry_ = queued > due ? carry_ - static_cast<double>(due) : 0.0;  // an empty device owes nothing
    if (n == 0) return;
    const std::size_t bytes = static_cast<std::size_t>(n * block);
    if (sink_ != nullptr) {
        std::uint8_t chunk[4096];
        std::size_t left = bytes;
        auto it = queue_.begin();
        while (left > 0) {
            const std::size_t k = std::min(left, sizeof chunk);
            std::copy_n(it, k, chunk);
            it += static_cast<std::ptrdiff_t>(k);
            std::fwrite(chunk, 1, k, sink_);
            left -= k;
        }
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(bytes));
    played_ += n;
}

HResult PcmRender::padding(std::uint32_t& frames) {
    if (!initialized_) return hr_fail;
    drain();
    frames = static_cast<std::uint32_t>(queue_.size() / block);
    return hr_ok;
}

HResult PcmRender::write(const std::uint8_t* pcm, std::uint32_t frames) {
    if (!initialized_) return hr_fail;
    if (fault::hit("audio.render.buffer")) return hr_device_invalidated;
    drain();
    // Measured after drain, so frames already played have made room. A write that does not fit
    // queues nothing.
    if (queue_.size() / block + frames > buffer_frames_) return hr_buffer_too_large;
    queue_.insert(queue_.end(), pcm, pcm + static_cast<std::size_t>(frames) * block);
    return hr_ok;
}

HResult PcmRender::start() {
    if (!initialized_) return hr_fail;
    if (fault::hit("audio.render.start")) return hr_device_invalidated;
    if (!running_) {
        running_ = true;
        // Time before the start, or while stopped, must not count as playing time.
        last_ = std::chrono::steady_clock::now();
        carry_ = 0.0;
    }
    return hr_ok;
}

void PcmRender::stop() {
    // Must come before running_ is cleared, since drain does nothing on a stopped stream.
    drain();
    running_ = false;
}

void PcmRender::reset() {
    if (!running_) queue_.clear();
}

void PcmRender::close() {
    // Stopping first lets frames due by now reach the file and played_; the rest of the queue is
    // dropped.
    stop();
    queue_.clear();
    if (sink_ != nullptr) {
        std::uint8_t h[44];
        wav_header(h, played_);
        std::fseek(sink_, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, sink_);
        std::fclose(sink_);
        sink_ = nullptr;
        (void)sim::journal_append("render", {{"endpoint", endpoint_},
                                             {"frames", played_},
                                             {"file", sink_path_.string()}});
    }
    opened_ = initialized_ = false;
    played_ = 0;
}

}  // namespace qvplat
