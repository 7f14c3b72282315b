#pragma once
// The windowed-sinc interpolation table shared by every resampler in the
// process: 257 fractional phases of 32 taps each, built once on first use.
namespace qvaudio {

constexpr int kInterpPhases = 256;  // phases 0..256 inclusive are stored
constexpr int kInterpTaps = 32;     // offsets -15..16

// Row p (0..256) holds the taps for the fraction p / 256; tap k (0..31) is
// for the input sample at offset k - 15 from the integer position.
const float* interp_table();

}  // namespace qvaudio
