#pragma once
// CPU time the stand-ins spend on work a real PC does elsewhere: what the
// graphics card does on the card (copies, clears, the video processor), what
// its hardware encoder does (here the software encoder standing in for it),
// and what the desktop and the games do to make the pictures a capture
// takes. A measurement subtracts it to see the program's own CPU. When the
// environment names a file in QV_STANDIN_CPU, the totals are written there
// as "gpu <s>\ndesktop <s>\nencoder <s>\n" (seconds) when the process ends.
namespace qvplat {

enum class StandIn { gpu, desktop, encoder };

// Counts the calling thread's CPU time from construction to destruction to
// `kind`. Nested scopes count once, to the outermost.
class StandInWork {
public:
    explicit StandInWork(StandIn kind);
    ~StandInWork();
    StandInWork(const StandInWork&) = delete;
    StandInWork& operator=(const StandInWork&) = delete;

private:
    StandIn kind_;
    long long start_ns_ = -1;   // -1: an inner scope
};

double standin_seconds(StandIn kind);

}  // namespace qvplat
