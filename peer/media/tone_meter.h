#pragma once
// What one received sound stream carried: the level of each test tone (a
// Goertzel filter over 0.1 s blocks, the median block amplitude in dBFS) and
// dropouts (runs of more than 48 near-silent samples between sounding parts).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace qvpeer {

class ToneMeter {
public:
    static constexpr int kRate = 48000;
    static constexpr std::size_t kBlock = 4800;
    static constexpr float kQuiet = 1e-4f;
    static constexpr std::uint64_t kDropoutRun = 48;

    explicit ToneMeter(std::vector<double> freqs) : freqs_(std::move(freqs)), amps_(freqs_.size()) {}

    void add(const float* x, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const float v = x[i];
            if (std::fabs(v) < kQuiet) {
                ++quiet_run_;
            } else {
                if (heard_ && quiet_run_ > kDropoutRun) {
                    ++dropouts_;
                    longest_ = std::max(longest_, quiet_run_);
                }
                heard_ = true;
                quiet_run_ = 0;
            }
            block_.push_back(v);
            if (block_.size() == kBlock) close_block();
        }
    }

    std::size_t tones() const { return freqs_.size(); }
    double freq(std::size_t i) const { return freqs_[i]; }
    // Median amplitude of tone i over the full blocks, in dBFS (-120 none).
    double tone_db(std::size_t i) const {
        std::vector<double> a = amps_[i];
        if (a.empty()) return -120.0;
        std::nth_element(a.begin(), a.begin() + a.size() / 2, a.end());
        const double amp = a[a.size() / 2];
        return amp > 1e-6 ? std::max(-120.0, 20.0 * std::log10(amp)) : -120.0;
    }
    std::uint64_t dropouts() const { return dropouts_; }
    std::uint64_t longest_dropout() const { return longest_; }

private:
    void close_block() {
        for (std::size_t k = 0; k < freqs_.size(); ++k) {
            const double w = 2.0 * std::numbers::pi * freqs_[k] / kRate;
            const double coeff = 2.0 * std::cos(w);
            double s1 = 0.0, s2 = 0.0;
            for (float v : block_) {
                const double s0 = v + coeff * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
            amps_[k].push_back(2.0 * std::sqrt(std::max(0.0, power)) / static_cast<double>(kBlock));
        }
        block_.clear();
    }

    std::vector<double> freqs_;
    std::vector<std::vector<double>> amps_;
    std::vector<float> block_;
    bool heard_ = false;
    std::uint64_t quiet_run_ = 0, dropouts_ = 0, longest_ = 0;
};

}  // namespace qvpeer
