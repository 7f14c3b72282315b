/*
 * Runs one microphone capture from finding the endpoint until a stop or a failure, with no retry.
 * capture_mic drains packets, takes their first channel and passes it with a time in seconds to
 * MicSource, which drops blocks that start too early and stores the rest as stereo. mic_lock_ lets
 * restart move the accepted start time while the capture thread is pushing. Platform calls go
 * through MicBackend, whose callbacks must be set.
 */
#include "audio/mic_capture.h"

#include <cstdio>

#include "platform/audio/com_scope.h"

namespace qvaudio {
namespace {

// With no sender_stop this is always false, so such a capture ends only on failure.
bool stopping(const MicBackend& be) { return be.sender_stop && be.sender_stop->load(); }

}  // namespace

void MicSource::restart(double time) {
    // Holding the lock over both steps keeps a block from being pushed between the reset and the
    // new start time.
    std::lock_guard<std::mutex> hold(mic_lock_);
    reset();
    accept_from_ = time;
}

double MicSource::accept_from() {
    std::lock_guard<std::mutex> hold(mic_lock_);
    return accept_from_;
}

void MicSource::push_mono(const float* mono, int count, double time, bool silent) {
    std::lock_guard<std::mutex> hold(mic_lock_);
    // A block is judged by its first sample and dropped whole: one stamped 9.995 s is refused when
    // accept_from_ is 10.0, even if it runs past that. The negated comparison also refuses a NaN
    // time.
    if (!(time >= accept_from_) || count <= 0) return;
    // Filled with zeros first, so a silent block keeps its length and time without mono being
    // read.
    stereo_.assign(2 * static_cast<std::size_t>(count), 0.0f);
    if (!silent)
        for (int i = 0; i < count; ++i) stereo_[2 * i] = stereo_[2 * i + 1] = mono[i];
    push(stereo_.data(), count, time);
}

MicBackend default_mic_backend(const std::atomic<bool>* sender_stop) {
    MicBackend be;
    be.start_media = [] { return qvplat::capture_devices_start(); };
    be.find_microphone = [](const std::string& device_id) { return qvplat::microphone_endpoint(device_id); };
    be.open = [](const std::string& endpoint, std::unique_ptr<qvplat::SoundCapture>& out, std::string& step) {
        return qvplat::open_microphone(endpoint, out, &step);
    };
    be.print = [](const std::string& s) {
        std::fputs(s.c_str(), stdout);
        std::fflush(stdout);
    };
    be.sender_stop = sender_stop;
    return be;
}

// An unlisted code gives an empty hint, and the caller then prints the code without one.
std::string mic_failure_hint(qvplat::HResult hr) {
    switch (hr) {
    case 0x80070005: return "Windows privacy blocks the microphone for desktop apps";
    case 0x80070490:
    case 0x88890004: return "the mic was unplugged or disabled";
    case 0x88890008: return "the mic refused the 48 kHz format";
    case 0x8889000A: return "another app holds this mic in exclusive mode";
    case 0x8889000F: return "Windows could not open the mic's endpoint";
    default: return {};
    }
}

bool capture_mic(const std::string& device_id, MicSource& mic, const MicBackend& be) {
    if (!be.start_media() || stopping(be)) return false;
    const std::string endpoint = be.find_microphone(device_id);
    if (endpoint.empty()) {
        if (!stopping(be))
            be.print("mic: the picked mic is not on this PC now (unplugged, renamed by its driver, or an id from another PC). Pick it again\n");
        return false;
    }
    std::unique_ptr<qvplat::SoundCapture> cap;
    std::string step;
    const qvplat::HResult hr = be.open(endpoint, cap, step);
    if (hr != qvplat::hr_ok || !cap) {
        if (!stopping(be)) {
            const std::string hint = mic_failure_hint(hr);
            char line[256];
            std::snprintf(line, sizeof line, "mic: %s failed (0x%08X)%s%s\n", step.empty() ? "open device" : step.c_str(),
                          static_cast<unsigned>(hr), hint.empty() ? "" : ": ", hint.c_str());
            be.print(line);
        }
        return false;
    }
    bool failed = false;
    while (!stopping(be) && !failed) {
        // The result is not used: the inner loop takes whatever is queued, and an empty queue
        // leads back to the stop test.
        cap->wait(100);
        for (;;) {
            std::uint32_t frames = 0;
            if (cap->next_packet_size(frames) != qvplat::hr_ok) {
                failed = true;
                break;
            }
            if (frames == 0) break;
            qvplat::SoundPacket p;
            if (cap->get_packet(p) != qvplat::hr_ok) {
                failed = true;
                break;
            }
            if (p.flags & qvplat::packet_discontinuity) mic.reset();
            // A packet without a usable time cannot be placed, so it is dropped and the source
            // starts afresh with the next one.
            if (p.qpc == 0 || (p.flags & qvplat::packet_timestamp_error)) {
                mic.reset();
                continue;
            }
            const int ch = cap->channels();
            std::vector<float> mono(p.frames);
            // The data is interleaved: with two channels, frame 3 is read from data[6].
            for (std::uint32_t i = 0; i < p.frames; ++i) mono[i] = p.data[i * ch];
            // The factor turns 100 ns units into seconds, so 25000000 becomes 2.5.
            mic.push_mono(mono.data(), static_cast<int>(p.frames), static_cast<double>(p.qpc) * 1e-7,
                          (p.flags & qvplat::packet_silent) != 0);
        }
    }
    cap.reset();
    mic.reset();
    // True only for a requested stop; a failure returns false even if a stop arrives as well.
    return !failed && stopping(be);
}

void mic_capture_thread(const std::string& device_id, MicSource& mic, const MicBackend& be) {
    // Declared before the capture runs, so COM stays initialised until capture_mic has released
    // its device.
    const qvplat::ComScope com;
    const bool ran = com.ok() && capture_mic(device_id, mic, be);
    if (!ran && !stopping(be)) be.print("Mic unavailable: check the picked device and its Windows permissions\n");
}

}  // namespace qvaudio
