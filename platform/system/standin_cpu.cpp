#include "platform/system/standin_cpu.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qvplat {

namespace {

std::atomic<long long> g_ns[3];
thread_local int t_depth = 0;

long long thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Writes the totals at exit when asked to.
struct Report {
    ~Report() {
        const char* path = std::getenv("QV_STANDIN_CPU");
        if (!path || !*path) return;
        if (std::FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "gpu %.6f\nsystem %.6f\nencoder %.6f\n", standin_seconds(StandIn::gpu),
                         standin_seconds(StandIn::system), standin_seconds(StandIn::encoder));
            std::fclose(f);
        }
    }
} g_report;

}  // namespace

StandInWork::StandInWork(StandIn kind) : kind_(kind) {
    if (t_depth++ == 0) start_ns_ = thread_cpu_ns();
}

StandInWork::~StandInWork() {
    --t_depth;
    if (start_ns_ >= 0) g_ns[static_cast<int>(kind_)].fetch_add(thread_cpu_ns() - start_ns_);
}

double standin_seconds(StandIn kind) { return static_cast<double>(g_ns[static_cast<int>(kind)].load()) / 1e9; }

}  // namespace qvplat
