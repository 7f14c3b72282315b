#pragma once
// What one received sound stream carried: the level of each test tone (a
// Goertzel filter over 0.1 s blocks, the median block amplitude in dBFS),
// dropouts (runs of more than 48 near-silent samples between sounding parts)
// and the frequency of a single tone to a small fraction of a hertz (from the
// first to the last upward zero crossing, each placed between two samples).
// Marks cut the stream into parts that are measured on their own too.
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
            count_crossing(v);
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
    double tone_db(std::size_t i) const { return median_db(amps_[i]); }
    std::uint64_t dropouts() const { return dropouts_; }
    std::uint64_t longest_dropout() const { return longest_; }

    // Starts a new part: what comes after belongs to it (from the next full block).
    void mark() { marks_.push_back({amps_.empty() ? 0 : amps_[0].size(), dropouts_, crossings_, last_cross_, -1.0}); }
    std::size_t parts() const { return marks_.size() + 1; }
    // Tone i over part k only, like tone_db.
    double part_db(std::size_t i, std::size_t k) const {
        const std::size_t from = k == 0 ? 0 : marks_[k - 1].block;
        const std::size_t to = k < marks_.size() ? marks_[k].block : amps_[i].size();
        return median_db(std::vector<double>(amps_[i].begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                                             amps_[i].begin() + static_cast<std::ptrdiff_t>(to)));
    }
    std::uint64_t part_dropouts(std::size_t k) const {
        const std::uint64_t from = k == 0 ? 0 : marks_[k - 1].dropouts;
        const std::uint64_t to = k < marks_.size() ? marks_[k].dropouts : dropouts_;
        return to - from;
    }

    // Hz of a single tone from its upward zero crossings; 0 with fewer than two.
    double frequency() const { return hz(crossings_, first_cross_, last_cross_); }
    // The same over part k only.
    double part_frequency(std::size_t k) const {
        const std::uint64_t from = k == 0 ? 0 : marks_[k - 1].crossings;
        const std::uint64_t to = k < marks_.size() ? marks_[k].crossings : crossings_;
        const double first = k == 0 ? first_cross_ : marks_[k - 1].first_after;
        const double last = k < marks_.size() ? marks_[k].last_before : last_cross_;
        return to > from ? hz(to - from, first, last) : 0.0;
    }

private:
    static double hz(std::uint64_t crossings, double first, double last) {
        if (crossings < 2 || first < 0.0 || last <= first) return 0.0;
        return static_cast<double>(crossings - 1) * kRate / (last - first);
    }

    static double median_db(std::vector<double> a) {
        if (a.empty()) return -120.0;
        std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
        const double amp = a[a.size() / 2];
        return amp > 1e-6 ? std::max(-120.0, 20.0 * std::log10(amp)) : -120.0;
    }

    // An upward crossing counts once the signal was below -0.01 (-40 dBFS),
    // so coding noise around zero adds none.
    void count_crossing(float v) {
        if (v < -0.01f) {
            below_ = true;
        } else if (below_ && v >= 0.0f) {
            const double at = static_cast<double>(samples_) - 1.0 + (0.0 - prev_) / (static_cast<double>(v) - prev_);
            if (crossings_ == 0) first_cross_ = at;
            for (auto it = marks_.rbegin(); it != marks_.rend() && it->first_after < 0.0; ++it) it->first_after = at;
            last_cross_ = at;
            ++crossings_;
            below_ = false;
        }
        prev_ = v;
        ++samples_;
    }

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
    struct Mark {
        std::size_t block;
        std::uint64_t dropouts;
        std::uint64_t crossings;  // counted before the mark
        double last_before;       // the last crossing before it
        double first_after;       // the first crossing after it (-1 until there is one)
    };
    std::vector<Mark> marks_;
    bool below_ = false;
    double prev_ = 0.0, first_cross_ = 0.0, last_cross_ = 0.0;
    std::uint64_t samples_ = 0, crossings_ = 0;
};

}  // namespace qvpeer
