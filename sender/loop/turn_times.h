#pragma once
// The stage times of the video turns within one second, for its line: the
// hardware frame, the device lock, the video processor, the send, the drain,
// the write and the whole turn, summed per turn with the longest turn kept.
namespace qvsend {

struct SecondLine;

// One video turn's stage times, ms.
struct StageTimes {
    double get = 0, lock = 0, vp = 0, send = 0, drain = 0, write = 0, total = 0;
};

struct TurnTimes {
    StageTimes sum;
    double max_total = 0;

    void add(const StageTimes& turn);
    void reset() { *this = TurnTimes{}; }
    // The means over `turns` and the longest turn into the second's line.
    void fill(SecondLine& l, double turns) const;
};

}  // namespace qvsend
