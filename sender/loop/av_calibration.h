#pragma once
// The A/V probe of the loop and the end of an A/V pattern run: the captured
// picture turning bright and the sent sound turning loud are timed, paired at
// shutdown, and a calibration run saves the median to av-offset.txt.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gpu/texture.h"

namespace qvsend {

namespace gpu = qvplat::gpu;

class AvProbe {
public:
    // A picture sent at media time t: records a dark-to-bright change of its
    // centre pixel (green above 128).
    void picture(const gpu::Texture& source, double t);
    // One block of the left channel starting at sample `position` (48 kHz):
    // a sample above 0.1 after more than 14399 quieter ones is a beep.
    void sound(const float* left, int count, std::int64_t position);
    const std::vector<double>& flashes() const { return flashes_; }
    const std::vector<double>& beeps() const { return beeps_; }

private:
    bool bright_ = false;
    std::int64_t quiet_ = 0;
    std::vector<double> flashes_, beeps_;
};

// Writes the offset as "%.0f\n", replacing the old file whole.
bool save_av_offset(const std::filesystem::path& file, double median_ms);

// The result lines of an A/V pattern run, the calibration's saving included;
// the exit code (0, or 5 for a calibration that was not saved).
int av_finish(const AvProbe& probe, double applied_ms, bool calibrating, const std::filesystem::path& offset_file,
              std::vector<std::string>& lines);

}  // namespace qvsend
