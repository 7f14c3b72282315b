/*
 * Measures the loudest microphone sample in each interval and reports it through the preview pipe.
 * preview_mic_level sets up COM, finds and opens the device, then runs preview_mic_loop, which
 * gathers packets with mic_peak_add and converts the peak with mic_level_of. Failures become
 * status messages on the microphone slot, and no exception from this work leaves the thread body.
 */
#include "capture/preview/mic_level.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "capture/capture_devices.h"
#include "capture/preview/pipe_format.h"
#include "common/caught.h"
#include "platform/audio/com_scope.h"
#include "platform/system/clock.h"

namespace qvcap {

MicLevel mic_level_of(double peak) {
    MicLevel l;
    l.clip = peak >= 0.999;
    // The threshold keeps log10 away from zero. A peak of 0.5 gives about -6 dB, and peaks above 1
    // are held at 0 dB.
    if (peak > 0.000001) l.db = static_cast<float>(std::clamp(20.0 * std::log10(peak), -120.0, 0.0));
    return l;
}

void mic_peak_add(const qvplat::SoundPacket& p, double& peak) {
    if (p.flags & qvplat::packet_silent) return;
    for (float v : p.data) {
        const double a = std::fabs(static_cast<double>(v));
        // NaN fails both comparisons and infinity fails the first, so a broken sample cannot stick
        // as the peak.
        if (a < 1000000.0 && a > peak) peak = a;
    }
}

bool preview_mic_loop(qvplat::SoundCapture& capture, PreviewPipeWriter& pipe, const std::atomic<bool>& stop) {
    pipe.status(preview_slot_mic, "ok");
    double peak = 0.0;
    std::uint64_t next_record = qvplat::tick_count_ms() + 100;
    while (!stop.load()) {
        // The short wait lets the loop notice stop and send records on time even when no sound
        // arrives.
        if (capture.wait(50)) {
            // Empties the queue before the clock is checked, so the record covers everything that
            // has arrived.
            for (;;) {
                std::uint32_t frames = 0;
                if (capture.next_packet_size(frames) != qvplat::hr_ok) return false;
                if (frames == 0) break;
                qvplat::SoundPacket p;
                if (capture.get_packet(p) != qvplat::hr_ok) return false;
                mic_peak_add(p, peak);
            }
        }
        const std::uint64_t now = qvplat::tick_count_ms();
        if (now >= next_record) {
            const MicLevel l = mic_level_of(peak);
            const auto payload = preview_level_payload(l.db, l.clip);
            pipe.write(preview_level, preview_slot_mic, payload.data(), payload.size());
            peak = 0.0;
            // Counted from now rather than from the missed deadline, so a delay is not followed by
            // a burst of records.
            next_record = now + 100;
        }
    }
    return true;
}

void preview_mic_level(const std::string& mic_id, PreviewPipeWriter& pipe, const std::atomic<bool>& stop) {
    try {
        // Declared before the capture so that it is destroyed after it, keeping COM up while the
        // device is released.
        qvplat::ComScope com;
        if (!com.ok()) {
            pipe.status(preview_slot_mic, "mic_fail");
            return;
        }
        const CaptureDevice dev = find_capture_device(mic_id, DeviceKind::microphone);
        if (dev.empty()) {
            pipe.status(preview_slot_mic, "mic_none");
            return;
        }
        std::unique_ptr<qvplat::SoundCapture> capture;
        if (qvplat::open_microphone(dev.link, capture) != qvplat::hr_ok || !capture) {
            // A failure while stopping is not reported, as the preview is ending anyway.
            if (!stop.load()) pipe.status(preview_slot_mic, "mic_fail");
            return;
        }
        if (!preview_mic_loop(*capture, pipe, stop)) pipe.status(preview_slot_mic, "mic_fail");
    } catch (...) {
        qv::log_caught("microphone level");
        if (!stop.load()) pipe.status(preview_slot_mic, "mic_fail");
    }
}

}  // namespace qvcap
