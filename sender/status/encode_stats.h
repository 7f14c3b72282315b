#pragma once
// The encode statistics the status loop reports for telemetry. Within one
// telemetry generation (the Streaming PC's epoch) and one second, the main
// loop collects each frame's encode latency and the frames skipped late;
// the output writer counts frames written, dropped and written after their
// due time. Once a second the median latency and the share of lost or late
// frames are published into SenderState.
#include <cstdint>
#include <vector>

#include "sender/status/sender_state.h"

namespace qvsend {

// The output writer's video counters, as running totals.
struct WriterCounts {
    std::uint64_t written = 0, dropped = 0, late = 0;
};

struct LinkStats {
    std::int64_t generation = 0;   // the adopted epoch; 0: none
    std::vector<double> encode_ms; // this second's latencies (send + drain without the socket write)
    std::uint64_t skipped = 0;     // frames skipped late this second
    WriterCounts base;             // the writer's counters where this second began
};

// Adopts `epoch` when it differs from the generation held: the counters
// start again from the writer's counts `now`. True when it changed.
bool link_stats_adopt(LinkStats& ls, std::int64_t epoch, const WriterCounts& now);

struct EncodeFigures {
    std::int64_t encode_cs = -1;  // median latency, hundredths of a ms, clamped to 0..1000 ms
    std::int64_t late_bp = -1;    // lost and late frames per ten thousand
};
EncodeFigures encode_figures(const LinkStats& ls, const WriterCounts& now);

// Publishes this second's figures (with the generation and the time) under
// the status lock; nothing without a generation.
void publish_encode_stats(SenderState& st, const LinkStats& ls, const WriterCounts& now, double now_s);

// The next second counts from here.
void link_stats_next_second(LinkStats& ls, const WriterCounts& now);

}  // namespace qvsend
