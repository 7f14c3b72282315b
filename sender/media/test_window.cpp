/*
 * Builds the beep as WAV bytes in memory, places a clock time within the A/V pattern, and runs the
 * test window with its beeps. The beeps have two routes, a plain render sound and a shared WASAPI
 * stream, and the WASAPI route reports through `plain` whether the other one is needed. Closing
 * stops both routes before the window goes.
 */
#include "sender/media/test_window.h"

#include <cmath>
#include <numbers>

#include "common/text/printf_text.h"

namespace qvsend {
namespace {

// Low byte first, because RIFF fields are little-endian whatever the host's byte order; bits above
// the lowest 16 are dropped.
void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}
// Copies four characters without a terminator, so shorter names need padding, as "fmt " has.
void tag(std::vector<std::uint8_t>& v, const char* t) { v.insert(v.end(), t, t + 4); }

constexpr double av_period = 241.0 / 240.0;

}  // namespace

std::vector<std::uint8_t> beep_wav() {
    constexpr std::uint32_t samples = 2400, data_bytes = samples * 2;
    std::vector<std::uint8_t> v;
    v.reserve(44 + data_bytes);
    tag(v, "RIFF");
    // The RIFF size counts what follows this field: 36 header bytes plus 4800 of data, so 4836 in
    // a file of 4844.
    put32(v, 36 + data_bytes);
    tag(v, "WAVE");
    tag(v, "fmt ");
    put32(v, 16);
    put16(v, 1);        // PCM
    put16(v, 1);        // mono
    put32(v, 48000);
    put32(v, 96000);
    put16(v, 2);
    put16(v, 16);
    tag(v, "data");
    put32(v, data_bytes);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const double x = 16000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0);
        // The step through int16_t keeps a negative sample's two's complement bits for put16. At
        // 48 samples a cycle the beep holds 50 whole cycles, so it ends close to zero.
        put16(v, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(x))));
    }
    return v;
}

AvPatternPoint av_pattern_at(double t) {
    AvPatternPoint p;
    // For t = 2.05 the quotient is 2.04, so period_k is 2; 0.042 s of that period have passed,
    // which is white.
    p.period_k = static_cast<std::int64_t>(std::trunc(t / av_period));
    p.white = t - static_cast<double>(p.period_k) * av_period < 0.1;
    return p;
}

bool TestWindow::open(int width, int height, bool av_pattern) {
    qvplat::sim::Content c;
    // The flashes change every millisecond of the period; the painter every 16 ms.
    c.kind = av_pattern ? "av_flash" : "test_window";
    c.fps = av_pattern ? 500.0 : 62.5;
    return window_.open("Quorvane Sender test window", "QvSenderTest", {40, 40, 40 + width, 40 + height}, c);
}

bool TestWindow::start_beeps(const std::string& endpoint_id) {
    qvplat::sim::Sound s;
    s.kind = "av_beeps";
    s.dbfs = -6.0206;  // 0.5
    return beeps_.start(endpoint_id, s);
}

std::string TestWindow::start_wasapi_beeps(bool& plain) {
    // Set first, so that each early return below leaves the caller with the plain beep.
    plain = true;
    qvplat::sim::MixFormat fmt;
    if (wasapi_.activate("") != qvplat::hr_ok || wasapi_.mix_format(fmt) != qvplat::hr_ok) return {};
    const char* refused = "beep: WASAPI not available (format), using PlaySound\n";
    // The beep is written as float samples in the mix format, so only a
    // 32-bit float mix format takes it.
    if (!fmt.is_float || fmt.bits != 32) return refused;
    if (wasapi_.initialize_shared(200000) != qvplat::hr_ok) return refused;
    qvplat::sim::Sound s;
    s.kind = "av_beeps";
    s.dbfs = -6.0206;  // 0.5
    if (wasapi_.start(s) != qvplat::hr_ok) return refused;
    plain = false;
    return qv::printf_text("beep: WASAPI shared, %u Hz %u ch, buffer %.1f ms, stream latency %.1f ms\n", fmt.rate,
                           fmt.channels, static_cast<double>(wasapi_.buffer_frames()) * 1000.0 / fmt.rate,
                           wasapi_.stream_latency_ms());
}

// A stored handle can outlive its window, so the system is asked as well.
bool TestWindow::exists() const { return window_.handle() != 0 && qvplat::is_window(window_.handle()); }

void TestWindow::close() {
    beeps_.stop();
    wasapi_.stop();
    window_.close();
}

}  // namespace qvsend
