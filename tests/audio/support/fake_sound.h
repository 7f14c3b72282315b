#pragma once
// Stand-ins for the platform's sound captures in the audio tests: packets of
// one steady value, and a capture that wakes (or times out) every
// millisecond and hands out a set number of packets; and a polling wait for
// what the capture threads do.
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/audio/sound_capture.h"

namespace qvtest {

// 480 frames of `value` in each of `channels` channels at `qpc`.
inline qvplat::SoundPacket sound_packet(float value, std::int64_t qpc, int channels, std::uint32_t flags = 0) {
    qvplat::SoundPacket p;
    p.frames = 480;
    p.flags = flags;
    p.qpc = qpc;
    p.data.assign(480 * static_cast<std::size_t>(channels), value);
    return p;
}

// Waits 1 ms and reports a wake-up (`wakes`) or a timeout; hands out
// `packets` stereo packets of 0.1 at qpc 1 s, then has nothing more.
class IdleCapture : public qvplat::SoundCapture {
public:
    explicit IdleCapture(bool wakes = true, int packets = 1) : wakes_(wakes), left_(packets) {}
    bool wait(int) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return wakes_;
    }
    qvplat::HResult next_packet_size(std::uint32_t& frames) override {
        frames = left_ > 0 ? 480 : 0;
        return qvplat::hr_ok;
    }
    qvplat::HResult get_packet(qvplat::SoundPacket& p) override {
        if (left_ <= 0) {
            p = {};
            return qvplat::hr_ok;
        }
        --left_;
        p = sound_packet(0.1f, 10000000, 2);
        return qvplat::hr_ok;
    }

private:
    bool wakes_;
    int left_;
};

// Polls `f` every millisecond for up to 2 s; whether it came true.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace qvtest
