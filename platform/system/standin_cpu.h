#pragma once
// CPU time the stand-ins spend on work a real PC does elsewhere or far more
// cheaply: what the graphics card does on the card (copies, clears, the
// video processor), what its hardware encoder does (here the software
// encoder standing in for it), and the simulated system: the desktop and the
// games drawing the pictures a capture takes, kernel objects, message queues
// kept in the simulated machine's files. A measurement subtracts it to see
// the program's own CPU. When the environment names a file in
// QV_STANDIN_CPU, the totals are written there as
// "gpu <s>\nsystem <s>\nencoder <s>\n" (seconds) when the process ends; a
// file named in QV_STANDIN_CPU_LIVE holds them as they grow, as three
// native 64-bit nanosecond counts in that order (mapped shared).
#include <string>

namespace qvplat {

enum class StandIn { gpu, system, encoder };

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

// Work a stand-in runs on threads it cannot scope (a library's own threads,
// which take the name of the thread that made them): from `begin` on, the
// CPU time of this process's threads named `name` belongs to `kind`. `end`
// adds what the live ones have used (call it while they still run); a group
// not ended is added at exit.
void standin_group_begin(StandIn kind, const std::string& name);
void standin_group_end(const std::string& name);

}  // namespace qvplat
