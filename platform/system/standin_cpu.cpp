#include "platform/system/standin_cpu.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace qvplat {

namespace {

// The totals in nanoseconds by kind: in this process's memory, or, when the
// environment names a file in QV_STANDIN_CPU_LIVE, in that file mapped
// shared, so that a measurement can read them while the process runs.
long long g_own_ns[3];

long long* map_live_totals() {
    const char* path = std::getenv("QV_STANDIN_CPU_LIVE");
    if (path == nullptr || *path == '\0') return nullptr;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    void* at = MAP_FAILED;
    if (::ftruncate(fd, sizeof g_own_ns) == 0)
        at = ::mmap(nullptr, sizeof g_own_ns, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<long long*>(at);
}

std::atomic_ref<long long> total(StandIn kind) {
    static long long* const totals = [] {
        long long* live = map_live_totals();
        return live != nullptr ? live : g_own_ns;
    }();
    return std::atomic_ref<long long>(totals[static_cast<int>(kind)]);
}

thread_local int t_depth = 0;

long long thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::mutex g_groups_mutex;
std::map<std::string, StandIn> g_groups;

// A thread of this process by its id: its CPU clock (the kernel's per-thread
// clock id, as pthread_getcpuclockid makes it).
long long task_cpu_ns(long tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// CPU nanoseconds of the live threads named `name`.
long long named_threads_ns(const std::string& name) {
    long long sum = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        sum += task_cpu_ns(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    }
    return sum;
}

// Writes the totals at exit when asked to.
struct Report {
    ~Report() {
        std::map<std::string, StandIn> open;
        {
            std::lock_guard g(g_groups_mutex);
            open.swap(g_groups);
        }
        for (const auto& [name, kind] : open) total(kind).fetch_add(named_threads_ns(name));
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
    if (start_ns_ >= 0) total(kind_).fetch_add(thread_cpu_ns() - start_ns_);
}

void standin_group_begin(StandIn kind, const std::string& name) {
    std::lock_guard g(g_groups_mutex);
    g_groups[name.substr(0, 15)] = kind;   // the kernel keeps 15 bytes of a name
}

void standin_group_end(const std::string& name) {
    const std::string cut = name.substr(0, 15);
    StandIn kind;
    {
        std::lock_guard g(g_groups_mutex);
        auto it = g_groups.find(cut);
        if (it == g_groups.end()) return;
        kind = it->second;
        g_groups.erase(it);
    }
    total(kind).fetch_add(named_threads_ns(cut));
}

double standin_seconds(StandIn kind) { return static_cast<double>(total(kind).load()) / 1e9; }

}  // namespace qvplat
