#pragma once
// The microphone: its source (a SoundSource that takes sound only from an
// accept-from time on) and the capture thread that fills it.
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "audio/sound_source.h"
#include "platform/audio/sound_capture.h"

namespace qvaudio {

class MicSource : public SoundSource {
public:
    // Drops the buffered sound and takes sound stamped from `time` on
    // (+infinity holds the mic off).
    void restart(double time);
    // Pushes mono samples, as both channels, when stamped at or after the
    // accept-from time.
    void push_mono(const float* mono, int count, double time, bool silent);
    double accept_from();

private:
    std::mutex mic_lock_;
    double accept_from_ = 0.0;
    std::vector<float> stereo_;
};

// mic_source_restart as the sender calls it.
inline void mic_source_restart(MicSource& mic, double time) { mic.restart(time); }

struct MicBackend {
    std::function<bool()> start_media;  // false: the capture-device service cannot start
    std::function<std::string(const std::string& device_id)> find_microphone;  // endpoint id, or empty
    std::function<qvplat::HResult(const std::string& endpoint, std::unique_ptr<qvplat::SoundCapture>& out, std::string& step)> open;
    std::function<void(const std::string&)> print;
    const std::atomic<bool>* sender_stop = nullptr;
};
MicBackend default_mic_backend(const std::atomic<bool>* sender_stop);

// The hint printed after a failed step's HRESULT; empty when none is known.
std::string mic_failure_hint(qvplat::HResult hr);

// Runs until the sender stops (true) or the mic fails (false).
bool capture_mic(const std::string& device_id, MicSource& mic, const MicBackend& be);
// The thread body: one capture; a failure that is not a stop prints the
// "Mic unavailable" line. No retry.
void mic_capture_thread(const std::string& device_id, MicSource& mic, const MicBackend& be);

}  // namespace qvaudio
