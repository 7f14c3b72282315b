#include "sender/loop/loop_timing.h"

#include "platform/process/process.h"
#include "platform/process/timer_period.h"

namespace qvsend {

void LoopTiming::begin() {
    if (!period_held_) period_held_ = qvplat::time_begin_period(1) == qvplat::timerr_noerror;
    // A refused raise (no privilege) leaves the loop at normal priority.
    priority_raised_ = qvplat::set_current_thread_priority(qvplat::Priority::above_normal);
}

void LoopTiming::end() {
    if (!period_held_) return;
    qvplat::time_end_period(1);
    period_held_ = false;
}

}  // namespace qvsend
