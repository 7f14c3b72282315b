#pragma once
// The main loop's timing: a 1 ms system timer period and an above-normal
// thread priority while it runs, so its short sleeps wake on time.
#include <cstdint>

namespace qvsend {

class LoopTiming {
public:
    LoopTiming() = default;
    LoopTiming(const LoopTiming&) = delete;
    LoopTiming& operator=(const LoopTiming&) = delete;
    ~LoopTiming() { end(); }

    // Asks for the 1 ms period and raises the calling thread's priority.
    void begin();
    // Gives the period back (once; a refused request is not given back).
    void end();

    bool period_held() const { return period_held_; }
    bool priority_raised() const { return priority_raised_; }

private:
    bool period_held_ = false;
    bool priority_raised_ = false;
};

}  // namespace qvsend
