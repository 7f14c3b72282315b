#pragma once
// The sender's own test sources: the test window (animated, or flashing for
// the A/V pattern) and the beep that goes with each flash.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/render_client.h"
#include "platform/system/own_window.h"

namespace qvsend {

// The beep as a canonical PCM WAV file: 50 ms of 1 kHz, 16-bit mono 48 kHz.
std::vector<std::uint8_t> beep_wav();

// The A/V pattern at t seconds of the performance-counter line: white for the
// first 0.1 s of every 241/240 s period, k the period number.
struct AvPatternPoint {
    bool white = false;
    std::int64_t period_k = 0;
};
AvPatternPoint av_pattern_at(double t);

// The test window and what runs with it until shutdown: the painter's
// animation, or the A/V pattern's flashes with a beep on the render endpoint
// at the start of every period (its loopback carries it back).
class TestWindow {
public:
    // Opens the window with a width x height client area at (40, 40); false
    // when no window results.
    bool open(int width, int height, bool av_pattern);
    // Starts the beeps of the A/V pattern on the render endpoint (empty: the
    // default one); false when the endpoint cannot take them.
    bool start_beeps(const std::string& endpoint_id);
    // With --beep wasapi: the beeps through a shared float stream on the
    // default render endpoint. Returns the line to print ("" when the endpoint
    // or its format cannot be had at all); `plain` tells whether the plain
    // beep of start_beeps must be used instead.
    std::string start_wasapi_beeps(bool& plain);
    qvplat::WindowHandle handle() const { return window_.handle(); }
    bool exists() const;
    void close();

private:
    qvplat::OwnWindow window_;
    qvplat::OwnRenderSound beeps_;
    qvplat::RenderClient wasapi_;
};

}  // namespace qvsend
