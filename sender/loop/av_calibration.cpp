/*
 * Times flashes in the picture and beeps in the sound, then turns their pairing into a result when
 * the run ends. The probe collects both lists, and av_finish pairs them and saves the median if
 * the result asks for it. Blocks and pictures must arrive in order, since both detectors carry
 * state between calls.
 */
#include "sender/loop/av_calibration.h"

#include <cmath>
#include <cstdio>

#include "common/files/atomic_write.h"
#include "sender/loop/loop_rules.h"

namespace qvsend {

void AvProbe::picture(const gpu::Texture& source, double t) {
    const auto& d = source.desc();
    const std::uint8_t* base = source.slice(0);
    if (base == nullptr || d.width == 0 || d.height == 0) return;
    const std::uint8_t* px = base + static_cast<std::size_t>(d.height / 2) * source.row_pitch() +
                             static_cast<std::size_t>(d.width / 2) * 4;
    // Byte 1 of a B, G, R, A pixel is green. Only the change to bright is recorded, so a flash
    // lasting several pictures counts once.
    const bool bright = px[1] > 128;
    if (bright && !bright_) flashes_.push_back(t);
    bright_ = bright;
}

void AvProbe::sound(const float* left, int count, std::int64_t position) {
    for (int i = 0; i < count; ++i) {
        if (std::fabs(left[i]) > 0.1f) {
            // 14400 quiet samples are 0.3 s, so the wave's own low points within a beep start no
            // new one. Sample 96000 is recorded as 2.0 s.
            if (quiet_ > 14399) beeps_.push_back(static_cast<double>(position + i) / 48000.0);
            quiet_ = 0;
        } else {
            ++quiet_;
        }
    }
}

bool save_av_offset(const std::filesystem::path& file, double median_ms) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.0f\n", median_ms);
    return n > 0 && qv::atomic_write_tmp(file, std::string_view(text, static_cast<std::size_t>(n)));
}

int av_finish(const AvProbe& probe, double applied_ms, bool calibrating, const std::filesystem::path& offset_file,
              std::vector<std::string>& lines) {
    AvResult r = av_result(av_pairs(probe.beeps(), probe.flashes()), probe.flashes().size(), probe.beeps().size(),
                           applied_ms, calibrating);
    lines = r.lines;
    if (!r.save) return r.code;
    // A failed save replaces the result's own code with 5.
    if (!save_av_offset(offset_file, r.median)) {
        lines.push_back("calibration NOT saved: can't write av-offset.txt\n");
        return 5;
    }
    char text[160];
    std::snprintf(text, sizeof text, "calibration saved: this PC's sound will be moved %.0f ms earlier from the next Start\n",
                  r.median);
    lines.push_back(text);
    return 0;
}

}  // namespace qvsend
