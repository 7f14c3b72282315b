/*
 * Computes a Kaiser-windowed sinc (beta 8, cutoff 0.95 of half the sample rate) for each stored
 * fraction. Concurrent first callers wait in call_once until the table is complete; after that it
 * is only read.
 */
#include "audio/interp_table.h"

#include <cmath>
#include <mutex>
#include <numbers>

namespace qvaudio {
namespace {

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
    double sum = 0.0;
    double term = 1.0;  // (x/2)^k / k!
    for (int k = 0; k <= 29; ++k) {
        if (k > 0) term *= (x / 2.0) / k;
        sum += term * term;
    }
    return sum;
}

float g_table[(kInterpPhases + 1) * kInterpTaps];

void build_table() {
    const double pi = std::numbers::pi;
    const double i0_beta = bessel_i0(8.0);
    for (int p = 0; p <= kInterpPhases; ++p) {
        const double d = static_cast<double>(p) / kInterpPhases;
        double taps[kInterpTaps];
        double sum = 0.0;
        for (int k = 0; k < kInterpTaps; ++k) {
            const double x = (k - 15) - d;
            const double ideal = x == 0.0 ? 0.95 : std::sin(0.95 * pi * x) / (pi * x);
            double window = 0.0;
            // At phase 0 the last tap has x = 16, and at phase 256 the first has x = -16; both get
            // weight 0.
            if (std::fabs(x) < 16.0) {
                const double r = x / 16.0;
                window = bessel_i0(8.0 * std::sqrt(1.0 - r * r)) / i0_beta;
            }
            taps[k] = ideal * window;
            sum += taps[k];
        }
        // Dividing by the sum makes each row add up to 1, so a constant input keeps its level at
        // every phase.
        for (int k = 0; k < kInterpTaps; ++k)
            g_table[p * kInterpTaps + k] = static_cast<float>(taps[k] / sum);
    }
}

}  // namespace

const float* interp_table() {
    static std::once_flag once;
    std::call_once(once, build_table);
    return g_table;
}

}  // namespace qvaudio
