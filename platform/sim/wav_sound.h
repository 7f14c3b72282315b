#pragma once
// WAV files as sound content of the simulated machine: 16-bit PCM or 32-bit
// float, any channel count (the first channel is used), looped forever.
#include <string>

namespace qvplat::sim {

// The sample of the file at time t (seconds); 0 when the file cannot be read.
// Files are read once per process and kept.
double wav_value(const std::string& path, double t);

}  // namespace qvplat::sim
