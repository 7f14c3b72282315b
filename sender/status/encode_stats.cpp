/*
 * Turns the counts of one second into a median encode time and a share of late frames. The
 * writer's counters are running totals, so LinkStats keeps their values from the start of the
 * second and works with differences. Publish before link_stats_next_second, which clears the
 * samples.
 */
#include "sender/status/encode_stats.h"

#include <algorithm>
#include <mutex>

namespace qvsend {

bool link_stats_adopt(LinkStats& ls, std::int64_t epoch, const WriterCounts& now) {
    if (epoch == ls.generation) return false;
    ls.generation = epoch;
    link_stats_next_second(ls, now);
    return true;
}

EncodeFigures encode_figures(const LinkStats& ls, const WriterCounts& now) {
    EncodeFigures f;
    if (!ls.encode_ms.empty()) {
        std::vector<double> sorted = ls.encode_ms;
        std::sort(sorted.begin(), sorted.end());
        // For an even count this takes the upper middle value: 1, 2, 3, 4 gives 3.
        const double median = std::clamp(sorted[sorted.size() / 2], 0.0, 1000.0);
        f.encode_cs = static_cast<std::int64_t>(median * 100.0 + 0.5);
    }
    const std::uint64_t written = now.written - ls.base.written;
    const std::uint64_t dropped = now.dropped - ls.base.dropped;
    const std::uint64_t late = now.late - ls.base.late;
    const std::uint64_t divisor = dropped + written;
    // Skipped frames are not in the divisor, so the share can pass 10000.
    if (divisor > 0)
        f.late_bp = static_cast<std::int64_t>(static_cast<double>(dropped + ls.skipped + late) * 10000.0 /
                                                  static_cast<double>(divisor) +
                                              0.5);
    return f;
}

void publish_encode_stats(SenderState& st, const LinkStats& ls, const WriterCounts& now, double now_s) {
    if (ls.generation <= 0) return;
    const EncodeFigures f = encode_figures(ls, now);
    std::lock_guard<std::mutex> lock(st.status_mu);
    st.encode_epoch = ls.generation;
    st.encode_time = now_s;
    st.encode_cs = f.encode_cs;
    st.late_bp = f.late_bp;
}

void link_stats_next_second(LinkStats& ls, const WriterCounts& now) {
    ls.encode_ms.clear();
    ls.skipped = 0;
    ls.base = now;
}

}  // namespace qvsend
