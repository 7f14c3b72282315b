#pragma once
// A shared-mode render stream that its user feeds with 48 kHz stereo 16-bit
// PCM, on the default playback endpoint of the multimedia role. The simulated
// device drains the queued frames in real time (times the endpoint's
// "render_speed"); what it played goes to a WAV sink file in the simulated
// machine's "render" folder, and a "render" journal entry names the file when
// the stream closes.
//
// Fault points: "audio.render.hang" holds open_default while armed (a device
// that does not answer), "audio.render.start" fails start, and
// "audio.render.buffer" fails write (getting the device buffer).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>

#include "platform/audio/sound_capture.h"

namespace qvplat {

inline constexpr HResult hr_buffer_too_large = 0x88890006;

class PcmRender {
public:
    static constexpr std::uint32_t rate = 48000;
    static constexpr std::uint32_t block = 4;  // bytes per frame

    PcmRender() = default;
    PcmRender(const PcmRender&) = delete;
    PcmRender& operator=(const PcmRender&) = delete;
    ~PcmRender() { close(); }

    // The default multimedia playback endpoint: hr_not_found without one,
    // hr_device_invalidated when it is not active, its "activate" failure.
    HResult open_default();
    // Shared mode, automatic conversion, a buffer of buffer_hns (100 ns
    // units): the endpoint's "initialize" failure.
    HResult initialize(std::int64_t buffer_hns);
    std::uint32_t buffer_frames() const { return buffer_frames_; }
    // Frames queued and not played yet.
    HResult padding(std::uint32_t& frames);
    // Queues frames (get buffer, copy, release); hr_buffer_too_large past the
    // free room.
    HResult write(const std::uint8_t* pcm, std::uint32_t frames);
    HResult start();
    void stop();
    // Drops what is queued (after stop).
    void reset();
    // Finishes the sink and notes it in the journal; harmless twice.
    void close();

    const std::filesystem::path& sink() const { return sink_path_; }
    const std::string& endpoint() const { return endpoint_; }

private:
    void drain();

    std::string endpoint_;
    double speed_ = 1.0;
    std::uint32_t fail_initialize_ = 0;
    bool opened_ = false, initialized_ = false, running_ = false;
    std::uint32_t buffer_frames_ = 0;
    std::deque<std::uint8_t> queue_;
    std::chrono::steady_clock::time_point last_;
    double carry_ = 0.0;  // fractional frames due
    std::filesystem::path sink_path_;
    std::FILE* sink_ = nullptr;
    std::uint64_t played_ = 0;  // frames in the sink
};

}  // namespace qvplat
